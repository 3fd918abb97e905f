// Tails of task logs, run files and section logs, the run's file list, and the section reads.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/live/liveview_engine.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using runtime::Value;
using runtime::aio::Task;
using runtime::text::format;

namespace {

constexpr const char* kDefaultTaskLog = "TaskLog.Task-1";
// Chunks already waiting are sent together up to about this size.
constexpr size_t kGatherBytes = 256 * 1024;

runtime::logging::Logger& logger() {
    static auto& log = runtime::logging::get_logger("korvex.log.commands._liveview_engine");
    return log;
}

int64_t int_key(const Value& record, std::string_view key) {
    const Value* v = record.find(key);
    if (!v) throw runtime::KeyError(std::string(key));
    if (v->is_null()) throw runtime::TypeError(format("{} of the section is None", key));
    return runtime::to_int(*v);
}

// The section is followed while it runs: result "running", or no stop time yet.
bool is_live(const Value& section) {
    Value result = section.get("result");
    if (result.is_text() && result.as_text() == "running") return true;
    Value stop = section.get("stop_time");
    return stop.is_null();
}

bool wants_page(const Value& section) { return section.contains("offset") || section.contains("limit"); }

// What a whole-range read of `file` (named `path`) would hold.
int64_t window_bytes(const runtime::fs::UniqueFd& file, const std::string& path, int64_t log_start, int64_t log_size) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) runtime::raise_os_error(path, errno);
    int64_t rest = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - log_start);
    return log_size > 0 ? std::min(rest, log_size) : rest;
}

}  // namespace

namespace {

// How a tail ended.
enum class TailEnd { Ended, Stopped, Replaced, Gone };
struct TailOutcome {
    TailEnd how = TailEnd::Ended;
    std::optional<TailRecord> stopped;
};

// A pause of a tail whose session has too much waiting, between two looks at its queue.
constexpr auto kBacklogPause = std::chrono::milliseconds(50);

struct TailJob {
    std::string sid, name, event_name;
    uint64_t generation = 0;
    size_t low_water = 0;
    std::function<std::optional<size_t>()> backlog;  // bytes waiting for the session
    std::function<void(std::string)> send;
};

// Why a woken tail should end, if it should.
std::optional<TailOutcome> reason_to_end(LiveViewSIO& view, TailRegistry& registry, const TailJob& job) {
    if (registry.session_gone(job.sid)) return TailOutcome{TailEnd::Gone, std::nullopt};
    // A later registration of the same session, name and event replaced this tail.
    if (!registry.holds(job.sid, job.name, job.event_name, job.generation)) return TailOutcome{TailEnd::Replaced, std::nullopt};
    if (auto stopped = view._check_stop(job.sid, job.name, job.event_name)) return TailOutcome{TailEnd::Stopped, stopped};
    return std::nullopt;
}

// Follows `stream` for the job's session, sending each chunk through `send`, until the stream
// ends, the tail is stopped or replaced, or the session goes.
Task<TailOutcome> run_tail(LiveViewSIO& view, TailRegistry& registry, TailStream& stream, TailJob job) {
    auto wake = std::make_shared<TailWake>(co_await asio::this_coro::executor);
    auto watch = registry.watch(job.sid, job.name, job.event_name, wake);
    for (;;) {
        // A browser that does not read keeps its chunks waiting: stop reading the pipe (so
        // `tail` waits on it) until the session's queue has drained below the low-water mark.
        for (auto waiting = job.backlog(); waiting && *waiting > job.low_water; waiting = job.backlog()) {
            if (co_await wake->wait_for(kBacklogPause)) {
                if (auto end = reason_to_end(view, registry, job)) co_return *end;
            }
        }
        auto next = stream.next();
        auto woken = wake->wait();
        auto got = co_await (std::move(next) || std::move(woken));
        if (got.index() == 1) {
            // Woken: a stop, a replacement or the session's end ends the tail now, without
            // waiting for the file to grow.
            if (auto end = reason_to_end(view, registry, job)) co_return *end;
            continue;
        }
        auto chunk = std::get<0>(std::move(got));
        if (!chunk) co_return TailOutcome{};
        if (auto end = reason_to_end(view, registry, job)) co_return *end;
        // A file that grows fast has more chunks waiting: they go out as one message, so the
        // browser keeps up with fewer, larger messages.
        while (chunk->size() < kGatherBytes) {
            auto more = stream.next_ready(kGatherBytes - chunk->size());
            if (!more) break;
            *chunk += *more;
        }
        job.send(std::move(*chunk));
    }
}

}  // namespace

void LiveViewSIO::admit_tail(const std::string& sid, const std::string& name, const std::string& event_name) const {
    if (tailing_records.admits(sid, name, event_name, limits.tails_per_session, limits.tails_total)) return;
    if (tailing_records.running(sid) >= limits.tails_per_session) {
        throw runtime::RuntimeError(format("Too many tails: this browser follows {} already; stop one first.",
                                           tailing_records.running(sid)));
    }
    throw runtime::RuntimeError(format("Too many tails: the live view follows {} already; try again later.",
                                       tailing_records.running()));
}

Task<void> LiveViewSIO::follow_file(std::string sid, Value message, std::string event_name, std::string name_key) {
    Value requested = message.contains("data") ? message.get("data") : Value(kDefaultTaskLog);
    if (!requested.is_text()) {
        throw runtime::TypeError(format("file name must be a text, not {}", runtime::type_name(requested)));
    }
    std::string name = requested.as_text();
    admit_tail(sid, name, event_name);
    // Opened once and checked through its descriptor; the tail start and `tail` read that
    // descriptor. A name that is refused is never registered.
    InsideFile file = co_await runinfo_handler->open_followed(name);
    admit_tail(sid, name, event_name);  // others may have started tails meanwhile
    const uint64_t generation = tailing_records.start(sid, name, event_name);
    auto registration = tailing_records.hold(sid, name, event_name, generation);

    std::exception_ptr start_failure;
    int64_t start_bytes = 0;
    try {
        Value start = co_await runinfo_handler->get_tail_start(file);
        start_bytes = start.at("start_bytes").as_int();
        emit("liveview", runtime::Map{{"cmd", "tail_start"}, {"data", start}, {"filename", name}}, sid);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug(runtime::format_trace(std::current_exception()));
        start_failure = std::current_exception();
    }
    // Without a start there is nothing to follow: the file is unreadable. The reason is the
    // command's error; no tail is started.
    if (start_failure) std::rethrow_exception(start_failure);
    if (!tailing_records.holds(sid, name, event_name, generation)) co_return;  // replaced meanwhile

    TailStream stream = runinfo_handler->tailing_file(file, start_bytes);
    TailJob job{sid, name, event_name, generation, limits.tail_low_water,
                [this, sid] { return session_backlog(sid); },
                [this, sid, event_name, name_key, name](std::string chunk) {
                    emit("liveview", runtime::Map{{"cmd", event_name}, {"data", std::move(chunk)}, {name_key, name}}, sid);
                }};
    co_await run_tail(*this, tailing_records, stream, std::move(job));
    co_await stream.close();
}

Task<void> LiveViewSIO::liveview_tasklog(std::string sid, Value message) {
    co_await follow_file(std::move(sid), std::move(message), "tasklog", "task_name");
}

Task<void> LiveViewSIO::liveview_readfile(std::string sid, Value message) {
    co_await follow_file(std::move(sid), std::move(message), "readfile", "filename");
}

Task<void> LiveViewSIO::liveview_files(std::string sid, Value) {
    auto wake = std::make_shared<TailWake>(co_await asio::this_coro::executor);
    auto watch = tailing_records.watch_session(sid, wake);
    while (reporter_connected() && !tailing_records.session_gone(sid)) {
        Value listing = co_await runinfo_handler->listdir();
        emit("liveview", runtime::Map{{"cmd", "files"}, {"data", listing}}, sid);
        co_await wake->wait_for(files_interval);
    }
}

Task<void> LiveViewSIO::liveview_section_log(std::string sid, Value message) {
    Value section = message.get("data");
    if (!section.is_map()) {
        throw runtime::TypeError(format("section_log needs a section record, not {}", runtime::type_name(section)));
    }
    const std::string section_id = runtime::str(section.get("id"));
    const Value file = section.get("log_file");

    // Without a file name there is nothing to follow: the read below answers with the reason.
    if (is_live(section) && !wants_page(section) && file.is_text()) {
        admit_tail(sid, section_id, "section_log");
        InsideFile followed = co_await runinfo_handler->open_followed(file.as_text());
        admit_tail(sid, section_id, "section_log");
        const uint64_t generation = tailing_records.start(sid, section_id, "section_log");
        std::optional<TailRegistry::Watch> registration = tailing_records.hold(sid, section_id, "section_log", generation);
        std::optional<int64_t> start_bytes;
        try {
            Value start = co_await runinfo_handler->get_tail_start(followed, int_key(section, "log_start"));
            start_bytes = start.at("start_bytes").as_int();
            emit("liveview", runtime::Map{{"cmd", "tail_start"}, {"data", start}, {"filename", file}}, sid);
        } catch (...) {
            runtime::aio::rethrow_if_cancelled();
            logger().debug(runtime::format_trace(std::current_exception()));
        }
        // No start (no range, an unreadable file): nothing is followed, and the read below
        // answers with the reason.
        if (start_bytes) {
            TailStream stream = runinfo_handler->tailing_file(followed, *start_bytes);
            TailJob job{sid, section_id, "section_log", generation, limits.tail_low_water,
                        [this, sid] { return session_backlog(sid); },
                        [this, sid, section_id](std::string chunk) {
                            emit("liveview",
                                 runtime::Map{{"cmd", "section_log"}, {"data", std::move(chunk)},
                                              {"section_id", section_id}, {"status", "running"}},
                                 sid);
                        }};
            auto outcome = co_await run_tail(*this, tailing_records, stream, std::move(job));
            co_await stream.close();
            // Replaced by a newer request of the same browser, or the browser has gone.
            if (outcome.how == TailEnd::Gone || outcome.how == TailEnd::Replaced) co_return;
            registration.reset();
            // The reporter's end of the section attaches its final record: read that range.
            auto& stopped = outcome.stopped;
            if (stopped && stopped->data.is_map() && runtime::truthy(stopped->data)) section = stopped->data;
            Value result = section.get("result");
            if (!section.contains("result")) throw runtime::KeyError("result");
            if (result.is_text() && result.as_text() == "running" && !wants_page(section)) co_return;
        }
    }
    co_await read_section(std::move(sid), std::move(section), section_id, file);
}

Task<void> LiveViewSIO::read_section(std::string sid, Value section, std::string section_id, Value file) {
    if (!file.is_text()) throw runtime::ValueError(format("Logs file of section {} is not provided.", section_id));
    // Only a regular file inside the run directory is read; there is no fallback to the working
    // directory. The reads below find it there again by its name.
    const std::string path = file.as_text();
    const InsideFile found = co_await runinfo_handler->open_followed(path);
    if (!section.contains("result")) throw runtime::KeyError("result");
    Value reply = runtime::Map{{"cmd", "section_log"}, {"section_id", section_id}, {"status", section.get("result")},
                               {"data", Value()}};
    const int64_t log_start = int_key(section, "log_start");
    const bool paged = wants_page(section);
    const int64_t limit = paged && section.contains("limit") ? runtime::to_int(section.get("limit")) : 20;
    const int64_t offset = paged && section.contains("offset") ? runtime::to_int(section.get("offset")) : 0;
    // A big reply is built one at a time per browser: the others wait their turn, or are refused.
    std::optional<HeavyReads::Turn> turn;
    if (!paged || limit > limits.light_page_lines) {
        turn.emplace(co_await heavy_reads_.enter(sid, limits.heavy_reads_waiting));
        if (tailing_records.session_gone(sid)) co_return;
    }
    Value content;
    if (paged) {
        Value size = section.get("log_size");
        const int64_t log_size = size.is_null() ? -1 : runtime::to_int(size);
        Value page = co_await runinfo_handler->read_lines(path, offset, limit, log_start, log_size);
        content = page.get("file_content");
        reply["offset"] = offset;
        reply["limit"] = limit;
    } else {
        const int64_t log_size = int_key(section, "log_size");
        auto measure = [fd = found.fd, path, log_start, log_size] { return window_bytes(*fd, path, log_start, log_size); };
        const int64_t bytes = co_await runtime::aio::offload(std::move(measure));
        if (bytes > max_whole_section_bytes) {
            throw runtime::ValueError(format(
                "Log of section {} holds {} bytes, more than one reply may carry ({} bytes): read it in pages "
                "with offset and limit.",
                section_id, bytes, max_whole_section_bytes));
        }
        Value whole = co_await runinfo_handler->read_bytes(path, log_start, log_size);
        content = whole.get("file_content");
    }
    const size_t size = content.is_text() ? content.as_text().size() : 0;
    reply["data"] = std::move(content);
    co_await emit_heavy("liveview", std::move(reply), sid, size);
}

}  // namespace korvex::log::commands
