// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "korvex/log/commands/web/server.hpp"

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/web/host_check.hpp"

#include <unistd.h>

#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/process/executable.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace web = runtime::web;
using runtime::text::format;

namespace {

auto& logger() { return runtime::logging::get_logger("korvex.log.commands.server"); }

// At most one warning about refused Host names in this interval.
constexpr auto kHostWarningInterval = std::chrono::seconds(10);

std::filesystem::path installed_static_dir() {
    const std::filesystem::path& exe = runtime::process::executable_path();
    if (exe.empty()) return {};
    return exe.parent_path().parent_path() / "share" / "korvex" / "static";
}

}  // namespace

std::filesystem::path static_directory() {
    auto holds_index = [](const std::filesystem::path& dir) {
        std::error_code ec;
        return !dir.empty() && std::filesystem::exists(dir / "index.html", ec);
    };
    const std::filesystem::path installed = installed_static_dir();
    const std::filesystem::path source = KORVEX_SOURCE_STATIC_DIR;
    if (holds_index(installed)) return installed;
    if (holds_index(source)) return source;
    // Told before serving: every page would be a 404 otherwise.
    if (installed.empty()) {
        throw runtime::FileNotFoundError(format(
            "The web application is missing: no index.html in {}, and where korvex is installed cannot be told",
            source.string()));
    }
    throw runtime::FileNotFoundError(format("The web application is missing: no index.html in {} or in {}",
                                            installed.string(), source.string()));
}

LogViewerServer::LogViewerServer(Options options) {
    fread_size = options.fread_size;
    fread_line = options.fread_line;
    latest = options.latest;
    _default_header = {{"Access-Control-Allow-Origin", "*"}};
    archives = options.make_catalog();
    if (options.archive) res_uuid = archives->add_archive(options.archive->file);
    static_dir = options.static_dir.empty() ? static_directory() : options.static_dir;
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) allow_host(name);
    for (const auto& host : options.allowed_hosts) allow_host(host);
    set_request_guard([this](const Request& r) { return request_guard(r); });
    // The result given on the command line is what the browser about to open asks for first.
    if (options.archive) on_serving([this] { return parse_ahead(); });
    on_cleanup([this] { return release_archives(); });
    configure_routes();
    add_middleware([this](Request r, Handler next) { return error_middleware(std::move(r), std::move(next)); });
}

LogViewerServer::Task<void> LogViewerServer::parse_ahead() {
    // The first request joins this parse, or finds its model kept; a failure is for that request
    // to report.
    try {
        co_await archives->get_results(*res_uuid);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Parsing the result ahead of its first request failed", std::current_exception());
    }
}

LogViewerServer::Task<void> LogViewerServer::release_archives() {
    // Whatever way serving ended (Ctrl-C during an extraction included), no extraction directory
    // outlives it.
    for (const auto& [id, archive] : archives->archive_index()) {
        auto held = archive;
        co_await held->aexit();
    }
}

void LogViewerServer::allow_host(std::string_view host_or_url) {
    if (auto name = host_name_of(host_or_url); !name.empty()) known_hosts.insert(std::move(name));
}

std::optional<web::Response> LogViewerServer::request_guard(const Request& request) const {
    const std::string host = request.header("Host").value_or("");
    if (!host_allowed(host, known_hosts)) {
        const auto now = std::chrono::steady_clock::now();
        if (last_host_warning_ == std::chrono::steady_clock::time_point{} || now - last_host_warning_ >= kHostWarningInterval) {
            std::string more = unlogged_host_refusals_
                                   ? format(" ({} more refused since the last warning)", unlogged_host_refusals_)
                                   : std::string();
            logger().warning(format("Refused a request for host '{}'{}", web::clean_header_value(host), more));
            last_host_warning_ = now;
            unlogged_host_refusals_ = 0;
        } else {
            ++unlogged_host_refusals_;
        }
        return error_answer(format("Misdirected Request: this service does not answer for host '{}'", host), 421);
    }
    const bool api = request.path().starts_with("/private/") || raw_handler_for(request.path());
    if (api && request.header("Origin") == "null") {
        return error_answer("Forbidden: requests from an opaque origin are refused", 403);
    }
    // An image or script tag of another site (a sandboxed page included) carries no Origin, but
    // browsers say where it comes from: such a request could not read the answer anyway, and
    // must not make the viewer act (a log save writes a file). Peers that read the API use
    // cross-origin fetches (mode cors); a link to a download stays a navigation.
    const std::string site = request.header("Sec-Fetch-Site").value_or("");
    const std::string mode = request.header("Sec-Fetch-Mode").value_or("");
    const bool saves = request.path().ends_with("/log_save");
    if (api && site == "cross-site" && (mode == "no-cors" || (saves && mode != "cors"))) {
        return error_answer("Forbidden: cross-site requests of this kind are refused", 403);
    }
    return std::nullopt;
}

void LogViewerServer::configure_routes(const std::string& url_prefix) {
    const std::string& P = url_prefix;
    const std::string S = "/results/{result_uuid}/sections/{section_uuid}";
    // Handlers are looked up on the object at request time, so an override in a derived class
    // is what the table serves.
    auto bind = [this](Task<Response> (LogViewerServer::*method)(Request)) -> Handler {
        return [this, method](Request r) { return (this->*method)(std::move(r)); };
    };
    auto guard = [&](Task<Response> (LogViewerServer::*method)(Request)) { return validate_uuid(bind(method)); };
    add_get(P + "/results", bind(&LogViewerServer::results_list), "results_list");
    add_get(P + "/results/{result_uuid}", guard(&LogViewerServer::results), "results");
    add_get(P + "/results/{result_uuid}/all", guard(&LogViewerServer::results), "results_all");
    add_get(P + S, guard(&LogViewerServer::sections), "sections");
    add_get(P + S + "/commands", guard(&LogViewerServer::commands), "commands");
    add_get(P + "/results/{result_uuid}/files", guard(&LogViewerServer::files), "files");
    add_get(P + "/results/{result_uuid}/files/{filename:\\S+}", guard(&LogViewerServer::filelines), "filebytes");
    add_get(P + "/results/{result_uuid}/filelines/{filename:\\S+}", guard(&LogViewerServer::filelines), "filelines");
    add_get(P + "/results/{result_uuid}/download", guard(&LogViewerServer::download_archive), "download_archive");
    add_get(P + "/results/{result_uuid}/download/{filename:\\S+}", guard(&LogViewerServer::download_file),
            "download_file");
    add_get(P + S + "/log_save", guard(&LogViewerServer::log_save), "log_save");
    add_get(P + S + "/log", guard(&LogViewerServer::logfile_sec), "logfile_sec");
    add_get(P + S + "/logline", guard(&LogViewerServer::logfile_sec), "logfile_sec_line");
    add_get(P + S + "/commands/{execution_uuid}/log", guard(&LogViewerServer::logfile_cmd), "logfile_cmd");
    add_get(P + S + "/commands/{execution_uuid}/logline", guard(&LogViewerServer::logfile_cmd), "logfile_cmd_line");
    // The line a failing section's page opens at.
    add_get(P + S + "/first_error", guard(&LogViewerServer::first_error), "first_error");
    add_get("/results/{result_uuid}/archive/{filename:\\S+\\.(html|pdf)}", guard(&LogViewerServer::htmlviewer),
            "htmlviewer");
    add_get("/results{tail:\\S*}", bind(&LogViewerServer::index), "index");
    add_get("/", bind(&LogViewerServer::redirect), "redirect");
    add_static("/", static_dir.string(), "static_files");
}

LogViewerServer::Task<web::Response> LogViewerServer::error_middleware(Request request, Handler handler) {
    try {
        co_return co_await handler(std::move(request));
    } catch (const web::HttpError& e) {
        co_return error_answer(e.reason(), e.status());
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Internal Server Error Occured", std::current_exception());
        co_return error_answer("Internal Server Error Occured", 500);
    }
}

web::Handler LogViewerServer::validate_uuid(Handler handler) {
    return [this, handler = std::move(handler)](Request r) { return guarded(std::move(r), handler); };
}

LogViewerServer::Task<web::Response> LogViewerServer::guarded(Request request, Handler handler) {
    std::string result_uuid = request.match_info("result_uuid");
    if (!co_await archives->archive_exists(result_uuid)) {
        logger().debug(format("Result with id {} does not exist.", result_uuid));
        co_return error_answer("Failed to retrive the result", 404);
    }
    co_return co_await handler(std::move(request));
}

web::Response LogViewerServer::json_answer(const runtime::Value& value, int status, bool text_form) const {
    runtime::json::DumpOptions options;
    options.text_form = text_form;
    return Response::json(runtime::json::dumps(value, options), status, _default_header);
}

web::Response LogViewerServer::error_answer(const std::string& detail, int status) const {
    runtime::Value body = runtime::Value::new_map();
    body["detail"] = detail;
    return json_answer(body, status);
}

web::Response LogViewerServer::file_answer(const std::string& path) const { return Response::file_at(path, _default_header); }

LogViewerServer::Task<web::Response> LogViewerServer::index(Request) {
    co_return file_answer((static_dir / "index.html").string());
}

LogViewerServer::Task<web::Response> LogViewerServer::redirect(Request) {
    if (latest && res_uuid && !res_uuid->empty()) co_return Response::redirect(format("/results/{}", *res_uuid));
    co_return Response::redirect("/results");
}

}  // namespace korvex::log::commands
