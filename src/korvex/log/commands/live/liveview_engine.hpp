#pragma once
// The live view's application: a running job's run directory followed over Socket.IO.
//
// The combined service `LoopbackServer` joins this class and `LogViewerServer` in one
// application, so both derive *virtually* from runtime::web::Application and the combined class
// lists `LiveViewSIO` first among its bases: C++ then builds the one Application, this class, and
// the web service in that order, which is the order the live view needs (its endpoint and hooks
// are installed before the web service adds its routes and middleware).
//
// Without a run directory (archive mode) the object adds nothing to the application. With one it
// carries a Socket.IO server on the namespace "/liveview": browsers receive each section record
// as the job's reporter announces it ("liveview" {cmd: "section"}), send commands ("liveview"
// {cmd, data}: tasklog, section_log, files, readfile, get_testsuite, stop_tailing) whose replies
// go to them alone, and are told by "terminate" that the job has ended (with the `result_id` of
// its archive when `keep_alive` is set and the archive was found).
//
// The job's state goes to every browser as "liveview" {cmd: "job_state", state, reason,
// res_uuid} whenever it changes, and on connect, right after the greeting, once the job no longer
// runs (a browser greeted without it is following a running job). "running" while the
// reporter is followed; "ended" once the run's end was reported; "reporter_lost" when the
// reporter went away first (socket gone, stream ended, bad frame), `reason` saying how.
// `res_uuid` is the archive's result id once it has been handed over. A reporter that cannot be
// reached at start-up fails the start of serving (RuntimeError naming the socket and why).
//
// Browser pages may open "/liveview" only from the origin the service was reached by (its Host),
// and from `LiveViewOptions::allowed_origins`; requests without an Origin (non-browser clients)
// pass.
//
// Every path a browser names (a followed file, a section's `log_file`) must resolve inside the
// run directory and be a regular file; anything else is answered as a missing file and starts
// no `tail`. A browser's disconnect ends its tails and listing loops (their `tail` children are
// stopped and reaped); a stop wakes the tail at once.
//
// What one browser may take is bounded (LiveLimits, from the configuration's "logs" section):
// tails per session and in all, one tail per (session, event, name) (a new one ends the earlier),
// heavy section reads one at a time per session with a few waiting, whole-range replies up to
// the page cap, and Socket.IO sessions and queued bytes. Past a cap a command gets an "error"
// reply. A tail stops reading while its session's queue is above a low-water mark, and a big
// reply is encoded off the loop, and not at all for a session that has gone or cannot take it.
//
// Loop thread only, no locks. Each browser command runs in the Socket.IO server's task for that
// event, so a tail occupies only its own task. The test-suite fetch runs on a worker.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/live/heavy_reads.hpp"
#include "korvex/log/commands/live/live_limits.hpp"
#include "korvex/log/commands/live/tail_registry.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"
#include "runtime/web/application.hpp"

namespace korvex::reporter {
class ReportClient;
}
namespace korvex::log::commands::parser::live {
class SectionHandler;
}
namespace runtime::socketio {
class Server;
}

namespace korvex::log::commands {

class RunInfoFileHandler;
class ArchiveCatalog;
class TreeFetch;

struct LiveViewOptions {
    std::filesystem::path runinfo_dir;  // empty: archive mode
    bool keep_alive = false;
    LiveLimits limits;
    // Origins ("http://portal.example:8080") besides the service's own whose pages may follow
    // the job; a URL stands for its origin.
    std::vector<std::string> allowed_origins;
};

class LiveViewSIO : public virtual runtime::web::Application {
public:
    // Live mode when `runinfo_dir` is given: Socket.IO server attached, hooks and handlers
    // registered. Failures (creating the run-directory access or the server) propagate.
    explicit LiveViewSIO(LiveViewOptions options = {});
    ~LiveViewSIO() override;

    // Set only in live mode.
    std::optional<std::filesystem::path> runinfo_dir;
    bool keep_alive = false;
    std::unique_ptr<RunInfoFileHandler> runinfo_handler;
    // Shared with a test-suite fetch that may still run on its thread when this object goes.
    std::shared_ptr<parser::live::SectionHandler> section_handler;
    TailRegistry tailing_records;
    std::unique_ptr<runtime::socketio::Server> sio;
    // Set by the start-up hook.
    std::unique_ptr<reporter::ReportClient> reportclient;

    // Connection handlers of "/liveview".
    runtime::aio::Task<void> connect(std::string sid);
    void disconnect(std::string sid);
    runtime::aio::Task<void> disconnect_request(std::string sid);

    // Reporter subscription and end of run.
    runtime::aio::Task<void> connect_and_subscribe();
    runtime::aio::Task<void> print_section(runtime::Value section);
    runtime::aio::Task<void> unsubscribe_and_disconnect();
    // The reporter went away while the job ran (`reason` says how): a warning, every browser
    // told, and the end of the run handled as if it had been reported. Nothing once the run ended.
    runtime::aio::Task<void> reporter_gone(std::string reason);

    // The job's state as browsers are told it ("liveview" {cmd: "job_state", ...}).
    runtime::Value job_state_message() const;
    const std::string& job_state() const noexcept { return job_state_; }
    // Whether a page of `origin` may open "/liveview" on a request that came by `host`.
    bool origin_allowed(std::string_view origin, std::string_view host) const;

    // Browser commands: the dispatcher answers every failure of a command with an "error" reply.
    runtime::aio::Task<void> liveview(std::string sid, runtime::Value message);
    void _start_tailing(const std::string& sid, const std::string& name, const std::string& event_name);
    std::optional<TailRecord> _check_stop(const std::string& sid, const std::string& name,
                                          const std::string& event_name);
    runtime::aio::Task<void> liveview_stop_tailing(std::string sid, runtime::Value message);
    runtime::aio::Task<void> liveview_section_log(std::string sid, runtime::Value message);
    runtime::aio::Task<void> liveview_tasklog(std::string sid, runtime::Value message);
    runtime::aio::Task<void> liveview_files(std::string sid, runtime::Value message);
    runtime::aio::Task<void> liveview_readfile(std::string sid, runtime::Value message);
    runtime::aio::Task<void> liveview_get_testsuite(std::string sid, runtime::Value message);
    // The job's test-suite tree as a flat list of live records (fetched and converted on a worker).
    virtual runtime::aio::Task<runtime::Value> get_testsuite_impl();

    // A whole-range section reply larger than this is refused (pages stay available): the
    // largest page a read gives, so no reply is ever cut short without a word.
    int64_t max_whole_section_bytes;
    // The caps on tails, heavy reads and the tree fetch (the Socket.IO ones apply at construction).
    LiveLimits limits;
    // Pause between two listings of the run directory.
    std::chrono::steady_clock::duration files_interval = std::chrono::seconds(10);
    // The end-of-run archive search: attempts and the pause after each failed one.
    int archive_attempts = 90;
    std::chrono::steady_clock::duration archive_pause = std::chrono::seconds(1);
    // How long the reporter may take to greet at start-up.
    std::chrono::milliseconds greeting_timeout = std::chrono::seconds(5);

protected:
    // Sends `event` on "/liveview" to session `to`, or to every session when `to` is empty.
    // Tests capture here.
    virtual void emit(const std::string& event, runtime::Value data, const std::string& to);
    // Ends session `sid`'s "/liveview" connection.
    virtual void end_session(const std::string& sid);
    // True while the reporter client is connected.
    virtual bool reporter_connected() const;
    // Bytes waiting to be sent to session `sid` (0 when unknown); nullopt when it has gone.
    virtual std::optional<size_t> session_backlog(const std::string& sid) const;
    // As `emit` to one session, for a reply carrying `size` bytes of log text: nothing is
    // encoded for a session that has gone or that the reply would take past its queue bound
    // (closed instead), and a big reply is encoded on a worker.
    virtual runtime::aio::Task<void> emit_heavy(std::string event, runtime::Value data, std::string to, size_t size);
    // The web service's catalogue and current result id (set by the combined service); the live
    // view reads them only while serving, at the end of a run.
    virtual ArchiveCatalog* catalog() { return nullptr; }
    virtual void set_current_result(std::string) {}

private:
    HeavyReads heavy_reads_;
    std::unique_ptr<TreeFetch> tree_fetch_;

    // Throws the refusal when a new tail of this key would pass a cap.
    void admit_tail(const std::string& sid, const std::string& name, const std::string& event_name) const;
    void set_job_state(std::string state, runtime::Value reason);
    std::string job_state_ = "running";
    runtime::Value job_state_reason_;
    std::optional<std::string> handed_over_;
    std::vector<std::string> allowed_origins_;  // normalised
    // Tasks that outlive a call (the subscription) check it before they touch the object.
    std::shared_ptr<char> alive_ = std::make_shared<char>();

    runtime::aio::Task<void> follow_file(std::string sid, runtime::Value message, std::string event_name,
                                         std::string name_key);
    runtime::aio::Task<void> end_of_run();
    runtime::aio::Task<void> read_section(std::string sid, runtime::Value section, std::string section_id,
                                          runtime::Value file);
};

}  // namespace korvex::log::commands
