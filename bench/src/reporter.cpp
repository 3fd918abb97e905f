// bench-reporter: reporter events through ReportClient and SectionHandler::parse_section.
//
// Throughput: a korvex-fakejob queues a burst of section events while the subscriber's first
// callback holds the gate; the gate opens and the time to convert the whole backlog gives events
// per second. The anchor is the runtime's own way to read the same stream: a python3 client doing
// json.loads and a dict per line. Latency: the job sends 10k events/s stamped with its clock
// (--stamp); for every stop event, the time from the stamp to its record in the viewer. Rounds
// alternate ours and the anchor; medians are printed. Goals: >= 100k events/s, p99 < 5 ms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/parser/live/live.hpp"
#include "korvex/reporter/reporter.hpp"
#include "support/fake_job.hpp"
#include "support/loop_thread.hpp"
#include "support/temp_dir.hpp"

// Child hands this to posix_spawnp so that python3 starts with this process's environment.
extern char** environ;

namespace {

using korvex::log::commands::parser::live::SectionHandler;
using korvex::reporter::ReportClient;
using runtime::Value;
using runtime::aio::Task;

constexpr int kBurstSections = 25000;  // 50k events
constexpr int kLatencySections = 10000;  // 20k events at 10k/s
// An odd count, so the median of each figure is a value that was measured.
constexpr int kRounds = 3;

// Wall time, not steady_clock: the stamp it is compared with was taken in the job's process.
// Seconds are widened to 64 bits before the multiplication.
int64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Builds the job's script. Each section yields a start and a stop event and the task adds two
// more, so readers count on 2 * sections + 2 messages: 50002 for 25000 sections. Changing the
// operations here means changing that sum in run_ours and run_anchor.
std::string burst(int sections, int rate) {
    return R"([{"op": "start_task", "name": "t"}, {"op": "sections", "count": )" + std::to_string(sections) +
           R"(, "rate": )" + std::to_string(rate) + R"(, "lines": 0}, {"op": "stop_task"}])";
}

// Sorts its own copy, so the caller's rounds keep their order. An even count gives the upper
// middle, an empty one 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Nearest-rank pick without interpolation: 10000 samples give index 9900 of the sorted copy. Empty
// input gives 0, since size() - 1 would wrap around.
double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// State shared by run_ours and the consume calls on the loop thread. The fields have no lock:
// run_ours sets them up before subscribing, touches the gate flag only through loop.call, and
// reads the results after `done` is fulfilled.
struct Sink {
    SectionHandler handler;
    std::shared_ptr<boost::asio::steady_timer> gate;
    bool gate_open = false;  // opened before the first message came: nothing to wait for
    int64_t expected = 0;
    int64_t seen = 0;
    int64_t failures = 0;
    std::chrono::steady_clock::time_point opened, finished;
    std::vector<double> latencies_ms;
    std::promise<void> done;
};

// Handles one message. The first one of a throughput run takes the gate out of the sink and waits
// on it; later ones find it null and go straight to the conversion.
Task<void> consume(std::shared_ptr<Sink> sink, Value message) {
    if (sink->gate) {
        auto gate = std::move(sink->gate);
        sink->gate.reset();
        // Cancelling a timer that nobody waits on yet does not affect a later wait, and this
        // timer's expiry is time_point::max(). Without the flag, a gate opened before the first
        // message came would leave this wait hanging.
        if (!sink->gate_open) co_await gate->async_wait(runtime::aio::use_tuple);
        sink->opened = std::chrono::steady_clock::now();
    }
    Value record = sink->handler.parse_section(message);
    if (record.contains("error")) ++sink->failures;
    // Taken after parse_section, so the latency includes the conversion as well as the transport.
    // Nanoseconds / 1e6 gives ms.
    if (const Value* stamp = message.find("emitted_ns"); stamp && message.at("event") == Value("stop_section"))
        sink->latencies_ms.push_back((realtime_ns() - stamp->as_int()) / 1e6);
    // Equality makes set_value run once; a second call would throw. `finished` is written first
    // because run_ours reads it as soon as the future is ready.
    if (++sink->seen == sink->expected) {
        sink->finished = std::chrono::steady_clock::now();
        sink->done.set_value();
    }
}

// Ours: events per second (throughput run) or the p99 latency in ms (stamped run).
double run_ours(bool latency) {
    support::TempDir tmp;
    const int sections = latency ? kLatencySections : kBurstSections;
    support::FakeJob job(tmp.path(), "bench", burst(sections, latency ? 10000 : 0),
                         latency ? std::vector<std::string>{"--stamp"} : std::vector<std::string>{});
    support::LoopThread loop;
    auto client = std::make_shared<ReportClient>(job.socketpath());
    loop.call([&] { client->connect(); });
    auto sink = std::make_shared<Sink>();
    sink->expected = 2 * sections + 2;
    // The gate must be in place before the subscription starts, or the first message would pass
    // without waiting.
    if (!latency)
        sink->gate = std::make_shared<boost::asio::steady_timer>(runtime::aio::loop(),
                                                                 boost::asio::steady_timer::time_point::max());
    // A reference of its own: consume moves the sink's pointer away, and the timer still has to be
    // cancelled from here.
    auto gate = sink->gate;
    auto finished = sink->done.get_future();
    auto subscription = loop.start(client->subscribe([sink](Value m) { return consume(sink, std::move(m)); }));
    job.command("subscribers 1");
    job.command("run");
    // Flag and cancel run on the loop thread, as consume does, so they cannot fall between its
    // check of the flag and the start of its wait.
    if (gate) loop.call([&] {
        sink->gate_open = true;
        gate->cancel();
    });
    // Blocks until the last expected message is converted, so `expected` must match what the
    // script sends. The client is then closed on its loop and the subscription collected while the
    // loop and the job still exist.
    finished.wait();
    loop.call([&] { client->close(); });
    subscription.get();
    if (sink->failures) std::fprintf(stderr, "reporter: %lld records failed\n", static_cast<long long>(sink->failures));
    if (latency) return p99(sink->latencies_ms);
    double seconds = std::chrono::duration<double>(sink->finished - sink->opened).count();
    // The first message had already arrived when the clock started, so it is left out: 50001
    // events over the interval. The anchor divides n - 1 in the same way.
    return static_cast<double>(sink->expected - 1) / seconds;
}

// Prints two lines, "subscribed" and then the figure, which run_anchor reads in that order. Each
// is flushed because output to a pipe is block-buffered. In burst mode it takes the first message,
// then waits for a line on stdin before starting its clock, as the gate does for ours.
constexpr const char* kAnchor = R"PY(
import json, socket, sys, time
sock, n, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_UNIX); s.connect(sock)
f = s.makefile("rb", buffering=1 << 16)
f.readline()
s.sendall(b'{"v": 1, "op": "subscribe"}\n')
print("subscribed", flush=True)
lat = []
def record(m):
    r = {"event": m["event"], "id": str(m["seq_num"]), "parent_id": str(m.get("parent_seq_num")),
         "section_type": m["type"].lower(), "section_name": m["name"], "fullid": m.get("fullid")}
    if m.get("starttime"): r["start_time"] = m["starttime"]["$datetime"][:19]
    r["result"] = "running" if not m.get("stoptime") else str(m["result"]["value"])
    if m.get("logs"): r["log_file"] = m["logs"]["file"]; r["log_start"] = m["logs"].get("begin", 0)
    return r
first = json.loads(f.readline())["data"]
if mode == "burst":
    sys.stdin.readline()
t0 = time.perf_counter()
record(first)
for i in range(n - 1):
    m = json.loads(f.readline())["data"]
    record(m)
    if "emitted_ns" in m and m["event"] == "stop_section":
        lat.append((time.clock_gettime_ns(time.CLOCK_REALTIME) - m["emitted_ns"]) / 1e6)
t1 = time.perf_counter()
if mode == "burst":
    print((n - 1) / (t1 - t0), flush=True)
else:
    lat.sort(); print(lat[min(len(lat) - 1, len(lat) * 99 // 100)], flush=True)
)PY";

// The anchor client as a child with its standard input and output piped.
struct Child {
    pid_t pid = -1;
    // The parent's ends: `in` is written to the child's stdin, `out` read from its stdout.
    int in = -1, out = -1;
    std::string buffer;

    explicit Child(const std::vector<std::string>& args) {
        int to[2], from[2];
        // Close-on-exec keeps the original descriptors out of the child; the copies that dup2
        // makes on 0 and 1 lack the flag and survive.
        if (::pipe2(to, O_CLOEXEC) || ::pipe2(from, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        // argv needs writable strings, and its pointers aim into this copy, which must not change
        // until the spawn returns.
        std::vector<std::string> text = args;
        std::vector<char*> argv;
        for (auto& a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + args[0]);
        // The parent then drops the child's ends. If it kept the write end of the output pipe,
        // line() would never see end of file when the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(to[0]);
        ::close(from[1]);
        in = to[1];
        out = from[0];
    }
    // The pipes are closed before the wait, so a child still blocked on stdin gets end of file and
    // can exit; waitpid then reaps it.
    ~Child() {
        ::close(in);
        ::close(out);
        int status;
        ::waitpid(pid, &status, 0);
    }
    // One read may bring part of a line or several, so the rest stays in `buffer` for the next
    // call: "subscribed\n12" returns "subscribed" and keeps "12". End of file before a newline
    // throws.
    std::string line() {
        for (;;) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string l = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return l;
            }
            char chunk[512];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("anchor ended early");
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    void say(const std::string& text) { [[maybe_unused]] auto n = ::write(in, text.data(), text.size()); }
};

// Runs the same script as run_ours, so both figures come from equal streams, and returns the same
// unit for each mode.
double run_anchor(bool latency) {
    support::TempDir tmp;
    const int sections = latency ? kLatencySections : kBurstSections;
    support::FakeJob job(tmp.path(), "bench", burst(sections, latency ? 10000 : 0),
                         latency ? std::vector<std::string>{"--stamp"} : std::vector<std::string>{});
    Child python({"python3", "-c", kAnchor, job.socketpath(), std::to_string(2 * sections + 2),
                  latency ? "latency" : "burst"});
    // Holds the job back until the client has sent its subscribe request.
    python.line();  // subscribed
    job.command("subscribers 1");
    job.command("run");
    python.say("go\n");
    return std::stod(python.line());
}

}  // namespace

int main() {
    // Checked up front, so a machine without the anchor gets a message instead of a failure in the
    // middle of a round.
    if (std::system("python3 -c 'import json' 2>/dev/null") != 0) {
        std::puts("reporter: anchor python3 is not installed");
        return 1;
    }
    std::vector<double> ours_rate, anchor_rate, ours_p99, anchor_p99;
    for (int round = 0; round < kRounds; ++round) {
        // Ours and the anchor take turns within a round, so a slow drift of the machine's load
        // falls on both.
        ours_rate.push_back(run_ours(false));
        anchor_rate.push_back(run_anchor(false));
        ours_p99.push_back(run_ours(true));
        anchor_p99.push_back(run_anchor(true));
        std::printf("round %d: ours %.0f events/s, p99 %.2f ms; anchor %.0f events/s, p99 %.2f ms\n", round + 1,
                    ours_rate.back(), ours_p99.back(), anchor_rate.back(), anchor_p99.back());
    }
    std::printf("reporter latency at 10k events/s: ours p99 %.2f ms, anchor p99 %.2f ms (goal < 5 ms)\n",
                median(ours_p99), median(anchor_p99));
    // Above 1, the ratio means ours is faster. The goals are only printed; missing one does not
    // change the exit status.
    double ours = median(ours_rate), anchor = median(anchor_rate);
    std::printf("reporter: ours %.0f events/s, anchor %.0f events/s, ratio %.2f (goal >= 100000 events/s)\n", ours,
                anchor, ours / anchor);
    return 0;
}
