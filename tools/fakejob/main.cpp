// korvex-fakejob: command line, stale mode, stdin control and the run of the scenario.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstring>
#include <iostream>

#include "fakejob.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/json/json.hpp"

namespace fakejob {

namespace asio = boost::asio;
using runtime::aio::use_tuple;

// Runs the fake job from the command line: main checks the options, then run() loads the scenario,
// starts the server and puts a coroutine on the event loop. That coroutine plays the steps either
// freely or on commands from standard input, and both ways lead through run_steps, which keeps the
// index of the next step. Once the job has ended, a separate coroutine may write an archive after
// a delay. finish() stops the server and then the loop, which lets run() return. Each announcement
// is flushed, so a program reading the pipe sees it at once.
void announce(const std::string& line) { std::cout << line << std::endl; }

extern const char* const kDescription;
const char* const kDescription = R"(Simulated running job for tests and demos.

Creates ROOT/runinfo/NAME/, serves the job reporter protocol on its reporter.sock and runs a
scenario (JSON, see tools/fakejob/README.md; without --scenario a built-in demo of about 40 s).
Task logs are written as ROOT/runinfo/NAME/TaskLog.<task> in the task-log line format, and every
section event reports the exact byte range of the section's lines.

Standard output carries one line per announcement: "ready <socket>", "ended", "archive <path>",
and with --step the replies to the commands read from standard input:
  step [N]        run the next N steps (default 1)     -> "ok <next step index>" or "error <text>"
  run             run all remaining steps             -> "ok <next step index>"
  subscribers N   wait until N subscribers listen      -> "subscribers <count>"
  archive         write the archive now               -> "archive <path>"
  tree            print the suite tree as JSON         -> "tree <json>"
  quit            stop (also at end of input)
)";

namespace {

// A socket file that nobody listens on: what a job killed without clean-up leaves behind.
int make_stale(const Options& options) {
    fs::create_directories(options.run_dir());
    const std::string path = options.socket_path().string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave one byte for the closing zero that the cleared addr supplies: with a
    // 108-byte sun_path the longest path is 107 bytes.
    if (path.size() >= sizeof addr.sun_path) runtime::raise_os_error(path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.data(), path.size());
    runtime::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Bound but never put in listening state, so a connect is refused. Closing the descriptor on
    // return does not remove the file.
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        runtime::raise_os_error(path, errno);
    announce("stale " + path);
    return 0;
}

// How long the end of a run waits for subscribers that do not read what is queued for them.
constexpr auto kFlushBound = std::chrono::seconds(10);

// Holds references to objects on run()'s stack, and its coroutines reach it through their this
// pointer, so it must stay in place while the loop runs.
struct Run {
    asio::io_context& io;
    const Options& options;
    Server& server;
    Job& job;
    std::vector<Value> steps;
    size_t next = 0;
    // The job stays ended once it has ended, so without this flag each later step would schedule
    // another archive.
    bool archive_scheduled = false;

    void write_archive() {
        job.write_archive(options.archive_path());
        announce("archive " + options.archive_path().string());
    }

    Task<void> archive_later() {
        auto delay = std::chrono::duration<double>(options.archive_after);
        co_await runtime::aio::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
        write_archive();
        if (options.exit_after_end) co_await exit_after_end();
    }

    void finish() {
        server.stop();
        io.stop();
    }

    // As a job's reporter at the end of a run: the subscribers get every event of the run, the
    // last being stop_testsuite, before their connections end.
    Task<void> exit_after_end() {
        co_await server.close_subscribers(kFlushBound);
        finish();
    }

    // Runs up to `count` steps; false (with the reason announced) when one fails.
    Task<bool> run_steps(size_t count) {
        for (; count > 0 && next < steps.size(); --count) {
            // The index moves on before the step runs, so a failed step is not repeated: if step 3
            // fails, the message says 3 and the next command starts at 4.
            const Value step = steps[next++];
            try {
                co_await job.run_step(step);
            } catch (const std::exception& error) {
                announce("error step " + std::to_string(next - 1) + ": " + error.what());
                co_return false;
            }
            if (job.ended() && !archive_scheduled) {
                archive_scheduled = true;
                // Runs on its own so that the delay does not hold up further commands; a negative
                // archive_after means no archive is scheduled.
                if (options.archive_after >= 0) asio::co_spawn(io, archive_later(), asio::detached);
            }
        }
        co_return true;
    }

    Task<void> control() {
        // The descriptor object closes what it owns, so it gets a duplicate and standard input
        // itself stays open.
        asio::posix::stream_descriptor in(io, ::dup(STDIN_FILENO));
        std::string buffer;
        for (;;) {
            // n counts up to and including the newline, and the buffer may already hold more
            // commands, so only n bytes are removed. For "step 3" n is 7, the command is "step"
            // and arg is "3". End of input ends the loop, as does a line that fills the 65536-byte
            // buffer.
            auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer, 1 << 16), '\n', use_tuple);
            if (ec) break;
            std::string line = buffer.substr(0, n - 1);
            buffer.erase(0, n);
            std::string command = line.substr(0, line.find(' '));
            std::string arg = line.size() > command.size() ? line.substr(command.size() + 1) : "";
            try {
                if (command == "step" || command == "run") {
                    size_t count = command == "run" ? steps.size() : arg.empty() ? 1 : std::stoul(arg);
                    if (next >= steps.size()) {
                        announce("error no step left");
                    } else if (co_await run_steps(count)) {
                        announce("ok " + std::to_string(next));
                    }
                } else if (command == "subscribers") {
                    co_await server.wait_for_subscribers(arg.empty() ? 1 : std::stoul(arg));
                    announce("subscribers " + std::to_string(server.subscribers()));
                } else if (command == "archive") {
                    write_archive();
                } else if (command == "tree") {
                    announce("tree " + runtime::json::dumps(job.tree(), {.indent = -1, .ensure_ascii = true, .text_form = true}));
                } else if (command == "quit") {
                    break;
                } else {
                    announce("error unknown command '" + command + "'");
                }
            } catch (const std::exception& error) {
                // A count that std::stoul can't parse ends up here too, so a bad command costs one
                // error reply and not the session.
                announce(std::string("error ") + error.what());
            }
        }
        finish();
    }

    Task<void> stepped() {
        if (options.wait_subscribers > 0) co_await server.wait_for_subscribers(options.wait_subscribers);
        co_await control();
    }

    Task<void> free_run() {
        if (options.wait_subscribers > 0) co_await server.wait_for_subscribers(options.wait_subscribers);
        bool ok = co_await run_steps(steps.size());
        if (!ok) {
            // A failed step ends the whole run here, unlike in stepped mode, where the next
            // command can go on.
            finish();
            co_return;
        }
        // With an archive due, archive_later makes the exit instead, after writing it. Without
        // exit_after_end, or when the scenario has no end step, the process keeps serving until
        // SIGINT or SIGTERM.
        if (options.exit_after_end && job.ended() && options.archive_after < 0) co_await exit_after_end();
    }
};

}  // namespace

int run(const Options& options) {
    if (options.stale) return make_stale(options);
    auto steps = load_scenario(options);
    asio::io_context& io = runtime::aio::loop();
    Server server(io, options);
    Job job(options, server);
    // Job needs the server in its constructor, so the server learns of the job afterwards, and
    // before start() lets sessions ask for the tree.
    server.set_job(&job);
    server.start();
    Run run{io, options, server, job, std::move(steps)};
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) run.finish();
    });
    // The socket is bound and listening by now, so a program that waits for this line can connect
    // at once.
    announce("ready " + options.socket_path().string());
    if (options.step) {
        asio::co_spawn(io, run.stepped(), asio::detached);
    } else {
        asio::co_spawn(io, run.free_run(), asio::detached);
    }
    io.run();
    return 0;
}

}  // namespace fakejob

int main(int argc, char** argv) {
    fakejob::Options options;
    CLI::App app(fakejob::kDescription, "korvex-fakejob");
    app.add_option("ROOT", options.root, "directory holding runinfo/ (and archive/)")->required();
    app.add_option("NAME", options.name, "the job's name: its run directory and archive name")->required();
    app.add_option("--scenario", options.scenario, "scenario file (JSON); default: the built-in demo");
    app.add_flag("--step", options.step, "run steps only when told on standard input");
    app.add_option("--wait-subscribers", options.wait_subscribers, "hold the steps until N subscribers listen");
    app.add_option("--archive-after", options.archive_after,
                   "S seconds after the end, write the archive (ROOT/archive/NAME.zip)");
    app.add_option("--archive", options.archive, "write the archive here instead");
    app.add_flag("--exit-after-end", options.exit_after_end, "exit once the run has ended (and the archive is written)");
    app.add_flag("--stamp", options.stamp, "add \"emitted_ns\" (CLOCK_REALTIME) to every event");
    app.add_flag("--stale", options.stale, "leave a socket file nobody listens on, then exit");
    CLI11_PARSE(app, argc, argv);
    // The name becomes a directory and part of the socket path, so a value that could lead out of
    // runinfo/ is refused with exit code 2; failures during the run give 1.
    if (options.name.empty() || options.name.find('/') != std::string::npos || options.name == "." ||
        options.name == "..") {
        std::cerr << "korvex-fakejob: NAME must be a plain file name\n";
        return 2;
    }
    try {
        return fakejob::run(options);
    } catch (const std::exception& error) {
        std::cerr << "korvex-fakejob: " << error.what() << "\n";
        return 1;
    }
}
