// The `logs` command: module set-up, the options of `view`, the `view` run and `list`.
#include "korvex/log/commands/cli/logs.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "korvex/configuration/configuration.hpp"
#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "korvex/log/commands/live/live_limits.hpp"
#include "korvex/log/commands/live/origin_check.hpp"
#include "korvex/log/commands/web/loopback_server.hpp"
#include "korvex/log/commands/settings.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/config.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/process/stop_signals.hpp"
#include "runtime/text/format.hpp"
#include "runtime/web/listening_socket.hpp"
#include "runtime/zip/zip.hpp"

namespace korvex::log::commands::logs {

namespace fs = std::filesystem;
using runtime::Value;
using runtime::text::format;

namespace {

runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.logs"); }

std::optional<std::string> text_option(const cli::Args& args, std::string_view dest) {
    Value value = args.get(dest);
    if (value.is_null()) return std::nullopt;
    return runtime::str(value);
}

// Links are followed: a dangling one, or a loop, is as missing as no file at all. Any other
// failure to look (no permission on a directory above) is that error.
void check_target_exists(const fs::path& target) {
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status)) return;
    if (status.type() == fs::file_type::not_found || ec.value() == ELOOP)
        throw runtime::FileNotFoundError(format("File not found: {}", target.string()));
    runtime::raise_os_error(target.string(), ec.value());
}

// An archive is a zip file: anything else would start a viewer whose every page fails. Only the
// central directory is read, so a multi-GB archive costs no more than a small one.
void check_target_is_zip(const fs::path& target) {
    try {
        runtime::zip::ZipReader probe(target.string());
    } catch (const runtime::zip::BadZipFile&) {
        throw runtime::zip::BadZipFile(format("File is not a zip archive: {}", target.string()));
    }
}

// Where the search looked, for a user who wonders where to put archives (or where a running
// job's run directory should be).
std::string searched_roots(const ArchiveRoots& roots, bool liveview) {
    std::string text = liveview ? "Looked for running jobs (run directories holding reporter.sock) under:"
                                : "Looked for result archives (*.zip) under:";
    for (const fs::path& root : {roots.shared_archive, roots.user_archive})
        if (!root.empty()) text += "\n    " + root.string();
    if (!roots.conf_archive.empty()) {
        text += format("\n    {} (runvane: {} in {})", roots.conf_archive.string(), roots.conf_key,
                       configuration::default_path().string());
    }
    return text;
}

// A stop marked while the stop was deferred, before the service makes anything to remove (the
// temporary directory's check, the clean-up of killed runs' directories), ends the run as
// serving ends, exit status 0, without a URL it would not serve. The archive viewer says
// "Bye..." last, the live viewer nothing.
void end_if_stopped(bool liveview) {
    if (!runtime::process::stop_pending()) return;
    if (!liveview) logger().info("Bye...");
    runtime::process::exit_now(0);
}

// A port the socket cannot take is the file's fault when the file gives it: refused as its other
// faults are, naming the file, before anything starts. The socket's own check would say neither.
std::optional<int64_t> configured_port() {
    return configuration::configuration().get_int(CFG_LOGS_SERVER_PORT, 0, 65535);
}

// Reads every setting the run may use, so that a wrong configuration file is an error before
// anything starts rather than a fault met halfway; one the command line overrides as well, since
// the file is wrong all the same.
void check_settings(bool liveview) {
    const auto& cfg = configuration::configuration();
    cfg.get_text(CFG_LOGS_SERVER_HOST);
    configured_port();
    cfg.get_text(CFG_LOGS_BROWSER);
    configured_root(liveview);
    // The catalogue of stored archives is built beside a running job too.
    if (liveview) {
        configured_root(false);
        configured_limits(LiveLimits{});
    }
}

// The pages of the portal that started the job may follow it, and any the user names.
std::vector<std::string> allowed_origins_of(const cli::Args& args) {
    std::vector<std::string> allowed_origins;
    if (auto callback_url = text_option(args, "callback_url"); callback_url && !callback_url->empty()) {
        allowed_origins.push_back(*callback_url);
    }
    if (Value given = args.get("allow_origin"); given.is_list()) {
        for (const auto& origin : given.as_list()) {
            const std::string text = runtime::str(origin);
            if (origin_of(text).empty()) {
                throw runtime::ValueError(format("--allow-origin needs an origin such as http://host:8080, not '{}'", text));
            }
            allowed_origins.push_back(text);
        }
    }
    return allowed_origins;
}

// Every name the user may reach the service by; requests for other names are refused.
std::vector<std::string> allowed_hosts_for(const std::string& host, const std::string& url, const cli::Args& args) {
    std::vector<std::string> allowed_hosts{host, ViewSubcommand::_guess_hostname(host), url};
    if (auto hostname = text_option(args, "hostname")) allowed_hosts.push_back(*hostname);
    if (auto configured = configuration::configuration().get_text(CFG_LOGS_SERVER_HOST)) allowed_hosts.push_back(*configured);
    char machine[256] = {};
    if (::gethostname(machine, sizeof machine - 1) == 0) allowed_hosts.push_back(ViewSubcommand::_guess_hostname(machine));
    return allowed_hosts;
}

// What the viewer tells, and whom, once it serves.
struct Announcement {
    std::string url;
    bool open_browser = false;
    int64_t displayed_port = 0;
    std::string callback_url;  // the live viewer's portal, when it has one
    std::optional<std::string> callback_token;
    std::string job_uid;
};

runtime::aio::Task<void> announce(Announcement announcement) {
    logger().info(format("\nView at: \n    {}", announcement.url));
    logger().info("\nPress Ctrl-C to exit");
    logger().info("\n" + std::string(80, '-') + "\n");
    if (announcement.open_browser) ViewSubcommand::_open_browser(announcement.url);
    if (!announcement.callback_url.empty()) {
        ViewSubcommand::_post_host_port_to_zentrix(ViewSubcommand::_guess_ip(), announcement.displayed_port,
                                                   announcement.callback_url, announcement.callback_token,
                                                   announcement.job_uid);
    }
    co_return;
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        settings::init();
        const Value& config = settings::LOGGING();
        runtime::logging::dict_config(config);
        Value entry = config.get("loggers").get("korvex.log.commands");
        if (!runtime::truthy(entry.get("propagate"))) {
            auto handler = std::make_shared<runtime::logging::StreamHandler>();
            handler->set_level(runtime::logging::INFO);
            logger().add_handler(std::move(handler));
        }
    });
}

std::string ViewSubcommand::description() const {
    return format(
        "\nOpens korvex generated archive zip files and host them through HTTP server.\n\nBehavior:\n"
        "    - List all archives stored in standard known archive locations in reverse \n      order on webpage.\n"
        "    - Click to view detail results of an archive.\n"
        "    - set environment variable ${} to your browser executable to force using\n"
        "      your provided browser\n    - if liveview is enabled, opens the lastest running job.\n\n"
        "Examples:\n    # opens the archive list page\n    $ korvex logs view\n\n"
        "    # opens the last generated archive file\n    $ korvex logs view --latest\n\n"
        "    # open a specific archive file\n    $ korvex logs view /path/to/archive.zip\n    ",
        BROWSER_ENV_VAR);
}

ViewSubcommand::ViewSubcommand() {
    using cli::Argument;
    // The configured host and port are read when `run` first asks for them: `--help`, and a
    // command line that names both, read no configuration.
    parser.add_argument({.flags = {"archive"}, .dest = "archive", .nargs = "?", .metavar = "[archive/runinfo_dir]",
                         .help = "Archive zip file or runinfo directory to open and view. "});
    parser.add_argument({.flags = {"--latest"}, .action = "store_true", .dest = "latest",
                         .help = "If provided, open last archive file, else, open result list page."});
    parser.add_argument({.flags = {"--host"}, .dest = "host", .metavar = "[host]",
                         .default_from =
                             [] {
                                 return Value(configuration::configuration().get_text(CFG_LOGS_SERVER_HOST).value_or(
                                     std::string(DEFAULT_LOGS_SERVER_HOST)));
                             },
                         .help = format("Host interface to bind to.\nDefault to: {}", DEFAULT_LOGS_SERVER_HOST)});
    parser.add_argument({.flags = {"--port"}, .dest = "port", .type = Argument::Type::Integer, .metavar = "[port]",
                         .default_from =
                             [] {
                                 return Value(configured_port().value_or(DEFAULT_LOGS_SERVER_PORT));
                             },
                         .help = format("Interface port to bind to.\n Default to: {}", DEFAULT_LOGS_SERVER_PORT)});
    parser.add_argument({.flags = {"--hostname"}, .dest = "hostname", .metavar = "[hostname]",
                         .help = "Displayed hostname for logviewer/liveview."});
    parser.add_argument({.flags = {"--displayed-url"}, .dest = "displayed_url",
                         .help = "Displayed url for logviewer/liveview, for example, http://<hostname>:<port>"});
    parser.add_argument({.flags = {"--reuse-port"}, .action = "store_true", .dest = "reuse_port",
                         .help = "Flag when set, reuses a TCL port in TIME_WAIT state"});
    parser.add_argument({.flags = {"--no-browser"}, .action = "store_false", .dest = "open_browser",
                         .help = "Flag to turn off the default behavior of opening a new browser window."});
    parser.add_argument({.flags = {"--liveview"}, .action = "store_true", .dest = "liveview",
                         .help = "Flag to enable liveview."});
    parser.add_argument({.flags = {"--callback-url"}, .dest = "callback_url",
                         .help = "Specify zentrix callback url for jenkins run."});
    parser.add_argument({.flags = {"--callback-token"}, .dest = "callback_token",
                         .help = "Specify zentrix token for jenkins run."});
    parser.add_argument({.flags = {"--job-uid"}, .dest = "job_uid", .default_value = "",
                         .help = "Specify job_uid for zentrix."});
    parser.add_argument({.flags = {"--keepalive"}, .action = "store_true", .dest = "keepalive",
                         .help = "Keep log viewer server alive after the run finishes."});
    parser.add_argument({.flags = {"--allow-origin"}, .action = "append", .dest = "allow_origin", .metavar = "[origin]",
                         .help = "Origin (scheme://host[:port]) of another web page that may follow the running job; "
                                 "repeatable. The viewer's own origin and that of --callback-url are always allowed."});
}

void ViewSubcommand::run(const cli::Args& args) {
    // Until the service is built, start-up makes nothing it must remove: a stop signal ends it
    // where it stands, whatever it waits on (a configuration on a FIFO nobody writes, the archive
    // search, a name lookup), as serving ends: "Bye..." (the live viewer says nothing), status 0,
    // no URL. From the service on, it makes extraction directories, so a stop ends the run
    // through the clean-up: serving stops at once, then the process ends at once, signals
    // ignored. The program's own scope (main) has caught them since its first instruction; this
    // one is for a run started otherwise.
    runtime::process::StopSignals stop_signals;
    bool latest = runtime::truthy(args.get("latest"));
    const bool liveview = runtime::truthy(args.get("liveview"));
    runtime::process::end_at_once_on_stop(liveview ? "" : "Bye...\n");
    // A run that fails ends with its error and status 1, a stop meanwhile changing nothing.
    struct DeferStopOnError {
        ~DeferStopOnError() { runtime::process::defer_stop(); }
    } defer_stop_on_error;
    check_settings(liveview);

    fs::path target;
    if (!runtime::truthy(args.get("archive"))) {
        const ArchiveRoots roots = archive_roots(liveview);
        auto found = find_all_archives(roots, liveview, /*reverse=*/true);
        if (found.empty()) {
            logger().info(searched_roots(roots, liveview));
            throw runtime::RuntimeError(format("No {} file was found.", liveview ? "runinfo" : "result archive"));
        }
        target = found.front();
    } else {
        target = runtime::str(args.get("archive"));
        latest = true;
    }
    target = fs::absolute(target).lexically_normal();
    check_target_exists(target);
    std::error_code ec;
    if (!liveview && fs::is_directory(target, ec)) {
        throw runtime::ValueError(format("{} is a directory: give a results archive (zip file), "
                                         "or a run directory with --liveview",
                                         target.string()));
    }
    // Only a path the user gave: a damaged archive found among the stored ones still lists beside them.
    if (!liveview && runtime::truthy(args.get("archive"))) check_target_is_zip(target);
    const std::vector<std::string> allowed_origins = liveview ? allowed_origins_of(args) : std::vector<std::string>{};
    logger().info(format("Logfile: {}", target.string()));

    // The HTTP framework says less than the user asked for: its per-request lines would bury
    // the few this command prints.
    auto& root = runtime::logging::get_logger();
    runtime::logging::get_logger("runtime.web").set_level(root.level() + 10);

    const std::string host = runtime::str(args.get("host"));
    const int64_t port = args.get("port").as_int();
    runtime::web::ListeningSocket socket(host, port, runtime::truthy(args.get("reuse_port")));
    const int64_t displayed_port = port == 0 ? socket.local_port() : port;

    std::string url;
    if (auto displayed_url = text_option(args, "displayed_url"); displayed_url && !displayed_url->empty()) {
        url = *displayed_url;
    } else {
        auto hostname = text_option(args, "hostname");
        std::string shown = hostname && !hostname->empty() ? *hostname : _guess_hostname(host);
        url = format("http://{}:{}/", shown, displayed_port);
    }
    const std::vector<std::string> allowed_hosts = allowed_hosts_for(host, url, args);

    // From here on the run makes directories of its own: a stop is marked, and acted on where
    // nothing is half made.
    runtime::process::defer_stop();
    remove_stale_extraction_dirs(writable_temp_directory());
    // Raises where there is no web application to serve.
    const fs::path static_dir = static_directory();
    end_if_stopped(liveview);
    std::optional<LoopbackServer> service;
    if (liveview) {
        service.emplace(LoopbackOptions{.allowed_hosts = allowed_hosts,
                                        .static_dir = static_dir,
                                        .runinfo_dir = target,
                                        .keep_alive = runtime::truthy(args.get("keepalive")),
                                        .allowed_origins = allowed_origins});
    } else {
        service.emplace(LoopbackOptions{.archive = std::make_shared<Archive>(target),
                                        .latest = latest,
                                        .allowed_hosts = allowed_hosts,
                                        .static_dir = static_dir});
    }
    // The URL once the service can serve what it lists: its directories made, its start-up
    // (the running job's reporter reached) done, and no stop asked for.
    Announcement announcement{.url = url,
                              .open_browser = runtime::truthy(args.get("open_browser")),
                              .displayed_port = displayed_port};
    if (liveview) {
        announcement.callback_url = text_option(args, "callback_url").value_or("");
        announcement.callback_token = text_option(args, "callback_token");
        announcement.job_uid = runtime::str(args.get("job_uid"));
    }
    service->on_startup([announcement] { return announce(announcement); });
    service->serve(socket.fd());
    if (liveview) runtime::process::exit_now(0);
    socket.close();
    logger().info("Bye...");
    runtime::process::exit_now(0);
}

void ListSubcommand::run(const cli::Args&) {
    logger().info("'korvex logs list' is deprecated. Please use 'korvex logs view' instead to view results");
}

std::vector<cli::SubcommandFactory> LogsCommand::SUBCOMMANDS() const {
    return {[] { return std::make_unique<ViewSubcommand>(); }, [] { return std::make_unique<ListSubcommand>(); }};
}

}  // namespace korvex::log::commands::logs
