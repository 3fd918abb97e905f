#pragma once
// The viewer's web service: one HTTP application with the JSON API, the page shell, downloads
// and the single-page application's static files.
//
// Loop-thread only, like the catalogue it owns. Every handler is a coroutine that takes the
// request by value and returns an answer; handlers catch their own expected failures and answer
// {"detail": text} with their status, and `error_middleware` answers whatever escapes. Handlers
// are virtual so that a combined service can replace one (the route table calls through the
// object). Routes that take a result id run behind `validate_uuid`.
//
// Names that come from routes (`filename`) are kept inside the archive's extraction directory:
// anything that would leave it gets the route's not-found answer.
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "runtime/fs/held_dir.hpp"
#include "runtime/value/value.hpp"
#include "runtime/web/application.hpp"

namespace korvex::log::commands {

// The directory of the single-page application: `<prefix>/share/korvex/static` next to the
// installed program when it holds an index.html, else the source tree's static directory when
// that one does. Raises FileNotFoundError, naming where it looked, when neither does.
std::filesystem::path static_directory();

struct LogViewerOptions {
    // The archive to show: only its `file` path is used (registered in the catalogue).
    std::shared_ptr<ArchiveBase> archive;
    int64_t fread_size = 20480;
    int64_t fread_line = 100;
    bool latest = false;
    // Builds the catalogue: by default the standard one, which scans the archive roots.
    std::function<std::unique_ptr<ArchiveCatalog>()> make_catalog = [] { return std::make_unique<ArchiveCatalog>(); };
    // Where the page shell and static files are; empty means static_directory() (which raises
    // where there is none).
    std::filesystem::path static_dir;
    // Host names the service is reachable as, besides IP literals, localhost and this machine's
    // name (see host_check.hpp); URLs and "name:port" are taken for their host.
    std::vector<std::string> allowed_hosts;
};

// Derives virtually from the application so that a combined service can share the one
// application with the live view (whose endpoint and hooks must come first).
class LogViewerServer : public virtual runtime::web::Application {
public:
    using Request = runtime::web::Request;
    using Response = runtime::web::Response;
    using Handler = runtime::web::Handler;
    template <class T = void>
    using Task = runtime::aio::Task<T>;

    using Options = LogViewerOptions;

    // Whatever the application holds already (a live view's endpoint and hooks) stays before this
    // service's routes and middleware. A failing catalogue scan raises.
    explicit LogViewerServer(Options options = {});

    int64_t fread_size;
    int64_t fread_line;
    bool latest;
    runtime::web::Fields _default_header;
    std::unique_ptr<ArchiveCatalog> archives;
    std::optional<std::string> res_uuid;
    std::filesystem::path static_dir;

    // Names (as host_name_of gives them) that requests may carry in `Host`; see allow_host.
    std::set<std::string> known_hosts;
    // Adds the host of `host_or_url` to `known_hosts`; an empty one adds nothing.
    void allow_host(std::string_view host_or_url);
    // Run on every request before routing and raw handlers (the live view's endpoint too): 421
    // for a Host the service is not known as (DNS rebinding), 403 for API and raw-handler
    // requests from an opaque origin (`Origin: null`: a sandboxed archived page, a local file),
    // which the any-origin header would otherwise let read, and for cross-site ones that are
    // not reads by fetch (Sec-Fetch-Mode no-cors; for the log save anything but cors).
    std::optional<Response> request_guard(const Request& request) const;

    void configure_routes(const std::string& url_prefix = "/private/v1/standalone");
    Task<Response> error_middleware(Request request, Handler handler);
    // The handler behind the result-id guard: an unknown `result_uuid` answers 404.
    Handler validate_uuid(Handler handler);

    virtual Task<Response> redirect(Request request);
    virtual Task<Response> index(Request request);
    virtual Task<Response> results_list(Request request);
    virtual Task<Response> results(Request request);
    virtual Task<Response> sections(Request request);
    virtual Task<Response> commands(Request request);
    virtual Task<Response> logfile_cmd(Request request);
    virtual Task<Response> log_save(Request request);
    virtual Task<Response> logfile_sec(Request request);
    // {line, offset} of the first line of a section's log that the page marks as an error (its
    // index among the section's lines and its byte offset in the section), both null when none is.
    virtual Task<Response> first_error(Request request);
    virtual Task<Response> files(Request request);
    virtual Task<Response> filelines(Request request);
    virtual Task<Response> htmlviewer(Request request);
    virtual Task<Response> download_archive(Request request);
    virtual Task<Response> download_file(Request request);
    // The attachment answer for `file`, streamed from disk; never raises.
    Response _download(const runtime::fs::FileAt& file);
    // What a download of `file` (as messages name it; below a held directory with `below_dir`)
    // answers when opening it failed with `failure`.
    Response download_failure(const std::string& file, bool below_dir, const std::exception_ptr& failure) const;

    // Answer forms. `text_form`: values JSON cannot hold are written as their text form instead
    // of failing (TypeError).
    Response json_answer(const runtime::Value& value, int status = 200, bool text_form = false) const;
    Response error_answer(const std::string& detail, int status) const;
    Response file_answer(const std::string& path) const;

    // The clean-up hook: ends every archive's use (extractions stopped, directories removed).
    Task<void> release_archives();

private:
    // Beside the serving: the command line's result parsed before its first request.
    Task<void> parse_ahead();
    Task<Response> guarded(Request request, Handler handler);

    // The last whole-result answer, reused while its archive keeps the model it was written from
    // (a changed archive is parsed into a new model). One answer is kept, whatever the archive.
    // Shared with the answers being written, which send it straight from this buffer.
    std::weak_ptr<const void> dumped_model_;
    std::shared_ptr<const std::vector<std::string>> dumped_text_;  // in pieces, sent one after the other
    // Refused Host warnings: a page that retries (or a flood) writes one line per interval.
    // The section logs saved under names of their own, the name asked for being taken (another
    // user's file in /tmp): the last copy for each name asked for, so that saving a section again
    // and again keeps one copy of it, and none once the name is free again.
    std::map<std::string, std::string> kept_saves_;
    mutable std::chrono::steady_clock::time_point last_host_warning_{};
    mutable uint64_t unlogged_host_refusals_ = 0;
};

}  // namespace korvex::log::commands
