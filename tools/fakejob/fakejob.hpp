#pragma once
// korvex-fakejob: a simulated running job. It serves the job reporter protocol
// (korvex/reporter/protocol.hpp) on ROOT/runinfo/NAME/reporter.sock, runs a scenario of task,
// section and log steps, writes its task logs through the package's TaskLogHandler and reports
// the exact byte range of every section. See README.md for the CLI and the scenario format.
//
// One thread: the reporter server, the scenario and the stdin control all run on one
// io_context, so the suite tree and the subscriber list need no locks.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/value/value.hpp"

namespace fakejob {

namespace fs = std::filesystem;
using runtime::Value;
using runtime::aio::Task;

struct Options {
    fs::path root;
    std::string name;
    std::optional<fs::path> scenario;  // none: the built-in demo scenario
    bool step = false;                 // steps wait for "step" on stdin
    int wait_subscribers = 0;          // steps wait until this many subscribers
    double archive_after = -1;         // >= 0: write the archive this many seconds after the end
    std::optional<fs::path> archive;   // where; default ROOT/archive/NAME.zip
    bool exit_after_end = false;
    bool stamp = false;                // events carry "emitted_ns" (CLOCK_REALTIME)
    bool stale = false;

    fs::path run_dir() const { return root / "runinfo" / name; }
    fs::path socket_path() const { return run_dir() / "reporter.sock"; }
    fs::path archive_path() const { return archive ? *archive : root / "archive" / (name + ".zip"); }
};

// The scenario as loaded: a list of step mappings, checked up front (ValueError names the step).
std::vector<Value> load_scenario(const Options& options);
std::vector<Value> demo_scenario();

// Control replies and announcements on standard output, one line each, flushed at once.
void announce(const std::string& line);

class Server;

// The job: its suite tree, the open task and sections, and the task log they write.
class Job {
public:
    Job(const Options& options, Server& server);
    ~Job();

    // Runs one scenario step. ValueError for a step that does not fit the job's state.
    Task<void> run_step(const Value& step);
    bool ended() const { return ended_; }
    // The current tree (the job object), for the Explorer.
    const Value& tree() const { return tree_; }
    // The native report of the finished job and the task logs, zipped (write then rename).
    void write_archive(const fs::path& path) const;

private:
    Value open_node(const std::string& type, const std::string& name, const Value& step);
    void close_node(const Value& node, const Value& step);
    void start_task(const Value& step);
    void start_section(const Value& step);
    void stop(const std::string& kind, const Value& step);
    void end(const Value& step);
    Task<void> write_lines(const Value& step);
    Task<void> run_sections(const Value& step);
    void emit(const std::string& event, const Value& node);
    void log_line(const std::string& text);
    int64_t log_size() const;

    const Options& options_;
    Server& server_;
    Value tree_;
    std::vector<Value> open_;  // the task and its open sections, innermost last
    std::shared_ptr<korvex::log::brellum::TaskLogHandler> handler_;
    runtime::logging::Logger* logger_;
    std::string task_log_;
    int64_t next_seq_ = 1;
    bool ended_ = false;
};

// The reporter side: accepts connections, greets, answers tree requests and streams events.
class Server {
public:
    Server(boost::asio::io_context& io, const Options& options);
    ~Server();
    void set_job(const Job* job) { job_ = job; }
    // Starts accepting; the socket file is replaced when one is left over.
    void start();
    void stop();

    // Queues one frame line (newline included) for every subscriber.
    void broadcast(std::shared_ptr<const std::string> line);
    // Ends every subscriber connection after what is queued (fault injection).
    void drop_subscribers();
    // The end of a run: every subscriber is sent what is queued for it, then its connection
    // ends. Resolves when all are written, or after `bound` for a subscriber that does not read.
    Task<void> close_subscribers(std::chrono::steady_clock::duration bound);
    size_t subscribers() const { return subscribers_.size(); }
    // Resolves when at least `n` subscribers are connected.
    Task<void> wait_for_subscribers(size_t n);

    struct Subscriber;

private:
    Task<void> accept_loop();
    Task<void> session(boost::asio::local::stream_protocol::socket socket);
    Task<void> serve_subscriber(std::shared_ptr<Subscriber> sub);
    void notify_waiters();

    boost::asio::io_context& io_;
    const Options& options_;
    const Job* job_ = nullptr;
    std::optional<boost::asio::local::stream_protocol::acceptor> acceptor_;
    std::list<std::shared_ptr<Subscriber>> subscribers_;
    size_t serving_ = 0;  // subscriber connections still open, dropped ones included
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace fakejob
