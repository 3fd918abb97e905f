#include "korvex/log/commands/live/liveview_engine.hpp"

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/live/live_handover.hpp"
#include "korvex/log/commands/live/tree_fetch.hpp"
#include "korvex/log/commands/live/origin_check.hpp"
#include "korvex/log/commands/parser/live/live.hpp"
#include "korvex/reporter/reporter.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/socketio/server.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

using runtime::Value;
using runtime::aio::Task;
using runtime::text::format;

namespace {

constexpr const char* kNamespace = "/liveview";

runtime::logging::Logger& logger() {
    static auto& log = runtime::logging::get_logger("korvex.log.commands._liveview_engine");
    return log;
}

// One step less talkative than the root logger, read once at construction.
void quieten(const char* name) {
    auto& root = runtime::logging::get_logger();
    runtime::logging::get_logger(name).set_level(root.level() + 10);
}

Task<void> done() { co_return; }

void apply_limits(const LiveLimits& limits, runtime::socketio::Options& options) {
    options.max_queued_bytes = limits.queued_bytes_per_session;
    options.max_queued_bytes_total = limits.queued_bytes_total;
    options.max_sessions = limits.sessions_total;
    options.max_sessions_per_peer = limits.sessions_per_peer;
}

Task<void> first_testsuite_build(LiveViewSIO* self) { co_await self->get_testsuite_impl(); }

// Runs the reporter subscription; when it ends on the reporter's side while the job ran, the
// live view is told why.
Task<void> follow_reporter(LiveViewSIO* self, std::weak_ptr<char> alive, Task<void> subscription) {
    co_await std::move(subscription);
    if (alive.expired() || !self->reportclient) co_return;
    const std::string reason = self->reportclient->end_reason();
    if (reason.empty()) co_return;  // closed here: the end of the run, or the end of serving
    co_await self->reporter_gone(reason);
}

// Every connection is accepted and greeted.
Task<std::optional<Value>> accept(LiveViewSIO* self, std::string sid) {
    co_await self->connect(std::move(sid));
    co_return std::nullopt;
}

// "/runs/job1/" names the run "job1" as "/runs/job1" does.
std::filesystem::path without_trailing_separator(std::filesystem::path dir) {
    if (dir.filename().empty() && dir.has_parent_path() && dir != dir.root_path()) return dir.parent_path();
    return dir;
}

}  // namespace

LiveViewSIO::LiveViewSIO(LiveViewOptions options)
    : max_whole_section_bytes(kMaxPageBytes), limits(options.limits) {
    if (options.runinfo_dir.empty()) return;
    limits = configured_limits(limits);
    runinfo_dir = without_trailing_separator(options.runinfo_dir);
    keep_alive = options.keep_alive;
    for (const auto& origin : options.allowed_origins) {
        if (auto normal = origin_of(origin); !normal.empty()) allowed_origins_.push_back(std::move(normal));
    }
    runinfo_handler = std::make_unique<RunInfoFileHandler>(options.runinfo_dir);
    section_handler = std::make_shared<parser::live::SectionHandler>();
    tree_fetch_ = std::make_unique<TreeFetch>(runinfo_handler->socketpath, section_handler, limits.tree_timeout);

    runtime::socketio::Options sio_options;
    sio_options.cors_allowed_origins = "*";
    sio_options.logging = false;
    apply_limits(limits, sio_options);
    sio_options.allow_origin = [this](std::string_view origin, std::string_view host) {
        return origin_allowed(origin, host);
    };
    sio = std::make_unique<runtime::socketio::Server>(sio_options);
    sio->attach(*this);

    quieten("runtime.web");
    quieten("runtime.socketio");
    quieten("runtime.socketio.engineio");

    on_startup([this]() { return connect_and_subscribe(); });
    on_cleanup([this]() { return unsubscribe_and_disconnect(); });

    sio->add_namespace(kNamespace);
    sio->on(kNamespace, "liveview",
            [this](std::string sid, runtime::socketio::Payload args, runtime::socketio::Ack) -> Task<void> {
                // A message without an argument is not a mapping: it gets no answer.
                Value message = args.args.empty() ? Value() : args.args.front();
                return liveview(std::move(sid), std::move(message));
            });
    sio->on(kNamespace, "disconnect_request",
            [this](std::string sid, runtime::socketio::Payload, runtime::socketio::Ack) {
                return disconnect_request(std::move(sid));
            });
    sio->on_connect(kNamespace, [this](std::string sid, Value) { return accept(this, std::move(sid)); });
    sio->on_disconnect(kNamespace, [this](std::string sid, std::string) {
        disconnect(sid);
        return done();
    });
}

LiveViewSIO::~LiveViewSIO() { alive_.reset(); }

bool LiveViewSIO::origin_allowed(std::string_view origin, std::string_view host) const {
    if (origin_admitted(origin, host, allowed_origins_)) return true;
    // Each foreign page retries on its own; one line per origin would flood the log.
    logger().debug(format("Refused a live view connection from the page origin '{}'", std::string(origin)));
    return false;
}

Value LiveViewSIO::job_state_message() const {
    return runtime::Map{{"cmd", "job_state"},
                        {"state", job_state_},
                        {"reason", job_state_reason_},
                        {"res_uuid", handed_over_ ? Value(*handed_over_) : Value()}};
}

void LiveViewSIO::set_job_state(std::string state, Value reason) {
    job_state_ = std::move(state);
    job_state_reason_ = std::move(reason);
    emit("liveview", job_state_message(), "");
}

void LiveViewSIO::emit(const std::string& event, Value data, const std::string& to) {
    sio->emit(event, std::move(data), kNamespace, to);
}

void LiveViewSIO::end_session(const std::string& sid) { sio->disconnect(sid, kNamespace); }

bool LiveViewSIO::reporter_connected() const { return reportclient && reportclient->connected(); }

std::optional<size_t> LiveViewSIO::session_backlog(const std::string& sid) const {
    return sio->backlog(sid, kNamespace);
}

Task<void> LiveViewSIO::emit_heavy(std::string event, Value data, std::string to, size_t size) {
    co_await sio->emit_heavy(event, std::move(data), kNamespace, to, size, limits.encode_off_loop_bytes);
}

Task<void> LiveViewSIO::connect(std::string sid) {
    emit("liveview", runtime::Map{{"cmd", "connect_successfully"}, {"data", "Connected"}}, sid);
    // A browser that comes late (the run ended, the reporter is gone, the archive handed over)
    // learns it at once, right after the greeting, instead of waiting for news that will not
    // come. While the job runs the greeting is all: a running job needs no correction.
    if (job_state_ != "running") emit("liveview", job_state_message(), sid);
    co_return;
}

void LiveViewSIO::disconnect(std::string sid) {
    // The session's tails and listing loops end (their tail children stopped and reaped); their
    // records go with them, since nobody can stop or read them any more.
    tailing_records.drop_session(sid);
}

Task<void> LiveViewSIO::disconnect_request(std::string sid) {
    // The session id is that of the "/liveview" connection: disconnect it there.
    end_session(sid);
    co_return;
}

Task<void> LiveViewSIO::connect_and_subscribe() {
    reportclient = std::make_unique<reporter::ReportClient>(runinfo_handler->socketpath);
    std::exception_ptr failure;
    try {
        co_await reportclient->async_connect(greeting_timeout);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    // Serving a job nobody can follow would show it as running for good: the start fails.
    if (failure) throw runtime::RuntimeError("Cannot follow the job: " + runtime::error_message(failure));
    auto callback = [this](Value message) { return print_section(std::move(message)); };
    runtime::aio::spawn("liveview subscription",
                        follow_reporter(this, alive_, reportclient->subscribe(callback)));
    // A first build of the tree fills the converter's task-log registry; the list is dropped.
    runtime::aio::spawn("liveview first test-suite build", first_testsuite_build(this));
    co_return;
}

Task<void> LiveViewSIO::unsubscribe_and_disconnect() {
    if (!reportclient) co_return;  // the start-up hook failed before it made a client
    reportclient->subscribed = false;
    reportclient->close();
}

Task<void> LiveViewSIO::print_section(Value section) {
    Value record = section_handler->parse_section(section);
    emit("liveview", runtime::Map{{"cmd", "section"}, {"data", record}}, "");
    // A failure record has no event or id: nothing to mark, but the run's end is still seen.
    if (record.is_map() && !record.contains("error")) {
        Value event = record.get("event");
        if (event.is_text() && event.as_text().starts_with("stop")) {
            tailing_records.end_section(runtime::str(record.get("id")), record);
        }
    }
    Value own_event = section.is_map() ? section.get("event") : Value();
    if (own_event.is_text() && own_event.as_text() == "stop_testsuite" && job_state_ == "running") {
        set_job_state("ended", Value());
        co_await end_of_run();
    }
}

Task<void> LiveViewSIO::reporter_gone(std::string reason) {
    if (job_state_ != "running") co_return;
    logger().warning(format("The job's reporter at {} is gone: {}. The live view no longer follows the job.",
                            runinfo_handler->socketpath, reason));
    set_job_state("reporter_lost", Value(reason));
    co_await end_of_run();
}

Task<void> LiveViewSIO::end_of_run() {
    Value payload = Value::new_map();
    if (keep_alive) {
        std::filesystem::path root = archive_root(*runinfo_dir);
        std::string run_name = runinfo_dir->filename().string();
        std::optional<std::filesystem::path> found;
        for (int attempt = 0; attempt < archive_attempts && !found; ++attempt) {
            auto search = [root, run_name] { return find_job_archive(root, run_name); };
            try {
                found = co_await runtime::aio::offload(std::move(search));
            } catch (...) {
                runtime::aio::rethrow_if_cancelled();
                logger().debug("Archive search failed:", std::current_exception());
            }
            if (!found) co_await runtime::aio::sleep(archive_pause);
        }
        logger().info(format("Archive search result: {}", found ? found->string() : std::string("None")));
        if (found && catalog()) {
            logger().info(format("New archive generated at: {}", found->string()));
            std::string result_id = catalog()->add_archive(*found);
            set_current_result(result_id);
            logger().info(format("Result id is {}", result_id));
            payload = runtime::Map{{"result_id", result_id}};
            handed_over_ = result_id;
            set_job_state(job_state_, job_state_reason_);
        }
    }
    emit("terminate", payload, "");
    if (reportclient) reportclient->close();
}

Task<Value> LiveViewSIO::get_testsuite_impl() {
    if (!reportclient || !reportclient->connected()) {
        throw runtime::RuntimeError("The reporter client is not connected.");
    }
    // The explorer opens a connection of its own, so the subscription's socket is not shared;
    // the converter locks its task registry. Concurrent requests share one fetch.
    co_return co_await tree_fetch_->run();
}

Task<void> LiveViewSIO::liveview_get_testsuite(std::string sid, Value) {
    Value sections = co_await get_testsuite_impl();
    Value data = runtime::Map{{"event", "get_testsuite"}, {"sections", sections}};
    emit("liveview", runtime::Map{{"cmd", "get_testsuite"}, {"data", data}}, sid);
}

}  // namespace korvex::log::commands
