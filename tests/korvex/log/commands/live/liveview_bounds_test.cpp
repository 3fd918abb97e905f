// What one browser may take from the live view, driven directly with the replies captured: the
// tail caps and re-registration, a name refused before it is registered, a link swapped under a
// followed name, a tail held back by its session's queue, heavy reads one at a time, the whole
// range refused from the page cap up, and the test-suite tree fetched once for many askers.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/live/liveview_engine.hpp"
#include "korvex/log/commands/live/tree_fetch.hpp"
#include "korvex/log/commands/parser/live/live.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/json/json.hpp"
#include "support/capturing_live_view.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::LiveLimits;
using korvex::log::commands::LiveViewOptions;
using runtime::Value;
using runtime::aio::Task;
using namespace std::chrono_literals;
using support::CapturingLiveView;
using support::until;

// `tail` processes that are children of this test process.
int tail_children() {
    // Processes come and go during the walk, so errors land in `ec` rather than being thrown, and
    // a process that vanished before its stat was read leaves an empty text that the parenthesis
    // check skips.
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name stands in parentheses and may itself hold a `)`, hence the search for
        // the last one. In "812 (tail) S 640 ..." `close + 2` lands on the state letter; `%*c`
        // drops it and `%d` reads the parent, 640.
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) continue;
        if (text.substr(open + 1, close - open - 1) != "tail") continue;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == ::getpid()) ++count;
    }
    return count;
}

Value command(const std::string& cmd, Value data) { return runtime::Map{{"cmd", cmd}, {"data", std::move(data)}}; }

// Holds a run directory and one live view on it, and counts the commands in progress. Commands run
// as separate tasks on the loop, so a test starts one, waits with `until` for the replies it
// causes, and at the end waits for `running` to reach 0; otherwise a task could still use the view
// or the counter through its raw pointer after the test is over.
class LiveBounds : public ::testing::Test {
public:  // the test bodies are coroutines outside the fixture's scope
    support::TempDir run;
    std::unique_ptr<CapturingLiveView> view;
    int running = 0;  // commands started by `start` that have not ended

    // Replaces the view along with its captured replies and records. Call it before any `start`,
    // since commands in progress keep a raw pointer to the old view.
    void make_view(LiveLimits limits) {
        view = std::make_unique<CapturingLiveView>(LiveViewOptions{.runinfo_dir = run.path(), .limits = limits});
    }
    void SetUp() override { make_view({}); }

    // Session and message are taken by value so that they live in the coroutine frame after
    // `start` has returned. The counter only falls on a normal return: a command that throws
    // leaves it up, and the test's wait for 0 then fails.
    static Task<void> run_command(CapturingLiveView* v, std::string sid, Value message, int* running) {
        co_await v->liveview(std::move(sid), std::move(message));
        --*running;
    }
    // Starts a command as its own task, as the Socket.IO server does.
    void start(const std::string& sid, Value message) {
        // Counted before the task is spawned, so a wait for 0 can't succeed just because the task
        // hasn't run yet.
        ++running;
        runtime::aio::spawn("command", run_command(view.get(), sid, std::move(message), &running));
    }
    // Unlike `start`, this runs inside the caller and returns once the stop command is done. The
    // command that was following may end a little later, which is why tests still wait on
    // `running`. `event_name` is the command that began the tail, such as "readfile".
    Task<void> stop(std::string sid, std::string event_name, std::string name) {
        Value which = runtime::Map{{"event_name", event_name}, {"name", name}};
        Value message = command("stop_tailing", std::move(which));
        co_await view->liveview(std::move(sid), std::move(message));
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& r : view->replies("error")) out.push_back(runtime::str(r.get("data")));
        return out;
    }
};

// With 2 per session and 3 in total, s1 fills its own cap with a and b, s2 takes the third place
// with c, and d is refused by the total although s2 follows just one. The records must be empty at
// the end, whether a tail ended by a stop or by a disconnect.
TEST_F(LiveBounds, TailCapsAnswerWithErrorsAndFreeTheirPlaceWhenATailEnds) {
    make_view(LiveLimits{.tails_per_session = 2, .tails_total = 3});
    for (const char* name : {"a", "b", "c", "d", "e"}) run.write(name, std::string(name) + "\n");
    auto body = [](LiveBounds* t) -> Task<void> {
        struct Case {
            const char* sid;
            const char* name;
            const char* refusal;  // nullptr: the tail starts
        };
        const Case cases[] = {
            {"s1", "a", nullptr},
            {"s1", "b", nullptr},
            {"s1", "c", "this browser follows 2 already"},  // the session's cap
            {"s2", "c", nullptr},
            {"s2", "d", "the live view follows 3 already"},  // the total cap
        };
        size_t started = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.sid) + " " + c.name);
            // Taken before the command starts, so an error from an earlier case can't pass for
            // this one's.
            const size_t errors_before = t->errors().size();
            t->start(c.sid, command("readfile", c.name));
            if (c.refusal) {
                std::function<bool()> refused = [&] { return t->errors().size() > errors_before; };
                EXPECT_TRUE(co_await until(std::move(refused)));
                EXPECT_NE(t->errors().back().find(c.refusal), std::string::npos) << t->errors().back();
            } else {
                ++started;
                std::function<bool()> following = [&] { return t->view->replies("readfile").size() >= started; };
                EXPECT_TRUE(co_await until(std::move(following)));
            }
        }
        EXPECT_EQ(t->view->tailing_records.running(), 3u);
        EXPECT_EQ(t->view->replies("tail_start").size(), 3u);
        // A stopped tail frees its place.
        co_await t->stop("s1", "readfile", "a");
        std::function<bool()> freed = [t] { return t->view->tailing_records.running() == 2; };
        EXPECT_TRUE(co_await until(std::move(freed)));
        // s1 is down to 1 of 2 and the view to 2 of 3, so both caps allow this one, and the
        // `tail_start` count goes from 3 to 4.
        t->start("s1", command("readfile", "e"));
        std::function<bool()> again = [t] { return t->view->replies("tail_start").size() == 4; };
        EXPECT_TRUE(co_await until(std::move(again)));
        t->view->disconnect("s1");
        t->view->disconnect("s2");
        std::function<bool()> ended = [t] { return t->running == 0; };
        EXPECT_TRUE(co_await until(std::move(ended)));
    };
    support::run_loop(body(this));
    EXPECT_TRUE(view->tailing_records.records().empty());
}

TEST_F(LiveBounds, ReRegisteringANameEndsTheEarlierTail) {
    std::string path = run.write("TaskLog.Task-1", "one\n");
    auto body = [](LiveBounds* t, std::string log) -> Task<void> {
        for (int i = 0; i < 5; ++i) {
            t->start("s1", command("readfile", "TaskLog.Task-1"));
            // Each round waits for its own "one\n" before the next replaces it, which is why the
            // text checked below holds "one" exactly five times.
            std::function<bool()> started = [t, i] { return t->view->replies("readfile").size() >= size_t(i + 1); };
            EXPECT_TRUE(co_await until(std::move(started)));
        }
        // The four earlier commands end; one tail, one record, one `tail` process stay.
        std::function<bool()> one_left = [t] { return t->running == 1 && tail_children() == 1; };
        EXPECT_TRUE(co_await until(std::move(one_left))) << t->running << " commands, " << tail_children() << " tails";
        EXPECT_EQ(t->view->tailing_records.running(), 1u);
        std::ofstream(log, std::ios::app) << "two\n";
        std::function<bool()> grew = [t] { return t->view->chunks("readfile").ends_with("two\n"); };
        EXPECT_TRUE(co_await until(std::move(grew)));
        EXPECT_EQ(t->view->chunks("readfile"), "one\none\none\none\none\ntwo\n");  // "two" once: one tail
        co_await t->stop("s1", "readfile", "TaskLog.Task-1");
        std::function<bool()> none = [t] { return t->running == 0 && tail_children() == 0; };
        EXPECT_TRUE(co_await until(std::move(none)));
    };
    support::run_loop(body(this, path));
    EXPECT_TRUE(view->tailing_records.records().empty());
}

TEST_F(LiveBounds, RefusedNamesAreNeverRegistered) {
    support::TempDir outside;
    std::string secret = outside.write("secret", "x\n");
    ::symlink(secret.c_str(), (run.path() / "link-out").c_str());
    // Far longer than the 4096 bytes Linux allows for a path, so it can't be opened, and a record
    // made for it would keep all 900 KiB.
    const std::string huge(900 * 1024, 'n');
    for (const std::string& name : {huge, std::string("../x"), secret, std::string("link-out"), std::string("missing")}) {
        for (const char* cmd : {"readfile", "tasklog"}) {
            SCOPED_TRACE(std::string(cmd) + " " + name.substr(0, 40));
            view->sent.clear();
            support::run_loop(view->liveview("s1", command(cmd, name)));
            ASSERT_EQ(view->sent.size(), 1u);
            EXPECT_EQ(runtime::str(view->sent[0].data.get("cmd")), "error");
        }
    }
    // A record whose result is "running" brings the name in by a third command. Here only the lack
    // of a registered tail is checked, not the reply.
    Value record = runtime::Map{{"id", 4}, {"result", "running"}, {"log_file", huge}, {"log_start", 0}, {"log_size", -1}};
    support::run_loop(view->liveview("s1", command("section_log", record)));
    EXPECT_TRUE(view->tailing_records.records().empty());
}

// A thread swaps "swap" between a file inside the run directory and a link to one outside while
// browsers follow "swap": what they get is the inside file or an error, never a byte of the other.
TEST_F(LiveBounds, LinkSwappedUnderAFollowedNameNeverLeaksAByte) {
    support::TempDir outside;
    std::string secret = outside.write("secret", "SECRET-BYTES\n");
    std::string inside = run.write("swap", "inside\n");
    const fs::path link_tmp = run.path() / ".link", file_tmp = run.path() / ".file";
    std::atomic<bool> swapping = true;
    // Each rename swaps the name in one step, so "swap" is there at all times, as either the file
    // or the link. The new link and the new file are made under other names first; `unlink` clears
    // a leftover, since `symlink` fails on a name that exists.
    std::thread swapper([&] {
        while (swapping) {
            ::unlink(link_tmp.c_str());
            ::symlink(secret.c_str(), link_tmp.c_str());
            ::rename(link_tmp.c_str(), inside.c_str());
            std::ofstream(file_tmp) << "inside\n";
            ::rename(file_tmp.c_str(), inside.c_str());
        }
    });
    auto body = [](LiveBounds* t) -> Task<void> {
        for (int i = 0; i < 150; ++i) {
            const size_t answers_before = t->view->replies("readfile").size() + t->errors().size();
            t->start("s1", command("readfile", "swap"));
            std::function<bool()> answered = [&] {
                return t->view->replies("readfile").size() + t->errors().size() > answers_before;
            };
            EXPECT_TRUE(co_await until(std::move(answered)));
            // The stop is sent after an error too, as the outcome isn't looked at here. The round
            // ends only once the command has, or a late chunk from it would count as the next
            // round's answer.
            co_await t->stop("s1", "readfile", "swap");
            std::function<bool()> ended = [t] { return t->running == 0; };
            EXPECT_TRUE(co_await until(std::move(ended)));
        }
    };
    support::run_loop(body(this));
    swapping = false;
    swapper.join();
    for (const auto& s : view->sent) EXPECT_EQ(runtime::json::dumps(s.data).find("SECRET"), std::string::npos);
    std::printf("link swap: %zu tails followed the inside file, %zu were refused\n", view->replies("readfile").size(),
                errors().size());
}

TEST_F(LiveBounds, ATailWaitsWhileItsSessionHasTooMuchQueued) {
    std::string path = run.write("TaskLog.Task-1", "start\n");
    // One over the low-water mark is enough to hold a tail, and it is set before the tail starts
    // so that not even the first chunk gets out.
    view->backlog = view->limits.tail_low_water + 1;
    auto body = [](LiveBounds* t, std::string log) -> Task<void> {
        t->start("s1", command("tasklog", "TaskLog.Task-1"));
        std::function<bool()> started = [t] { return !t->view->replies("tail_start").empty(); };
        EXPECT_TRUE(co_await until(std::move(started)));
        std::ofstream(log, std::ios::app) << "more\n";
        // The backlog holds the tail: nothing is read from its pipe meanwhile.
        co_await runtime::aio::sleep(700ms);
        EXPECT_TRUE(t->view->replies("tasklog").empty());
        t->view->backlog = 0;
        // Held text isn't dropped: the line from before the hold and the one appended during it
        // come out in order.
        std::function<bool()> drained = [t] { return t->view->chunks("tasklog") == "start\nmore\n"; };
        EXPECT_TRUE(co_await until(std::move(drained)));
        // A stop still ends a held tail at once.
        t->view->backlog = t->view->limits.tail_low_water + 1;
        co_await t->stop("s1", "tasklog", "TaskLog.Task-1");
        std::function<bool()> ended = [t] { return t->running == 0; };
        EXPECT_TRUE(co_await until(std::move(ended)));
    };
    support::run_loop(body(this, path));
}

TEST_F(LiveBounds, HeavyReadsRunOneAtATimePerSession) {
    make_view(LiveLimits{.heavy_reads_waiting = 1});
    std::string text;
    for (int i = 0; i < 50; ++i) text += "line " + std::to_string(i) + "\n";
    run.write("TaskLog.Task-1", text);
    Value whole = runtime::Map{{"id", 5}, {"result", "passed"}, {"stop_time", "t"}, {"log_file", "TaskLog.Task-1"},
                               {"log_start", 0}, {"log_size", -1}};
    // Maps are shared by reference: the page is a record of its own.
    Value small_page = runtime::json::loads(runtime::json::dumps(whole));
    small_page["limit"] = 10;
    // Set before any command starts, so s1's first read is still in flight when the other three
    // arrive and the number of refusals doesn't hang on timing.
    view->hold_heavy = true;
    auto body = [](LiveBounds* t, Value whole_read, Value page) -> Task<void> {
        for (int i = 0; i < 4; ++i) t->start("s1", command("section_log", whole_read));
        // One in flight, one waiting, two refused.
        std::function<bool()> refused = [t] { return t->errors().size() == 2; };
        EXPECT_TRUE(co_await until(std::move(refused)));
        for (const auto& e : t->errors()) EXPECT_NE(e.find("Too many log reads"), std::string::npos) << e;
        // Another browser, and a small page of this one, do not wait for it.
        t->start("s2", command("section_log", whole_read));
        t->start("s1", command("section_log", page));
        // Both replies have to come while `hold_heavy` is still set, which shows that neither
        // queues behind s1's held read.
        std::function<bool()> others = [t] { return t->view->replies("section_log").size() == 2; };
        EXPECT_TRUE(co_await until(std::move(others)));
        t->view->hold_heavy = false;
        std::function<bool()> all = [t] { return t->running == 0; };
        EXPECT_TRUE(co_await until(std::move(all)));
    };
    support::run_loop(body(this, whole, small_page));
    EXPECT_EQ(view->heavy_sent, 4);  // s1's two whole reads, s2's, and the page
    EXPECT_EQ(view->replies("section_log").size(), 4u);
}

// Checks the sizes on both sides of the cap: a range of exactly `kMaxPageBytes` goes out whole,
// one byte more is refused with the advice to read in pages, and so is -1, as the file itself is
// one byte over the cap.
TEST_F(LiveBounds, WholeRangeIsRefusedFromThePageCapUp) {
    EXPECT_EQ(view->max_whole_section_bytes, korvex::log::commands::kMaxPageBytes);
    const int64_t cap = korvex::log::commands::kMaxPageBytes;
    std::string line(1023, 'x');
    line += "\n";
    std::string big;
    big.reserve(static_cast<size_t>(cap) + 1);
    while (static_cast<int64_t>(big.size()) < cap) big += line;
    // Cuts the text to exactly the cap, whatever the loop overshot by; the "y" written after it
    // makes the file one byte longer than the cap, so a request for `cap + 1` bytes asks for text
    // that exists.
    big.resize(static_cast<size_t>(cap));
    run.write("TaskLog.Task-1", big + "y");
    struct Case {
        int64_t size;
        bool refused;
    };
    for (const Case c : {Case{cap, false}, Case{cap + 1, true}, Case{-1, true}}) {
        SCOPED_TRACE(c.size);
        view->sent.clear();
        Value record = runtime::Map{{"id", 6}, {"result", "passed"}, {"stop_time", "t"}, {"log_file", "TaskLog.Task-1"},
                                    {"log_start", 0}, {"log_size", c.size}};
        support::run_loop(view->liveview("s1", command("section_log", record)));
        ASSERT_EQ(view->sent.size(), 1u);
        const Value& reply = view->sent[0].data;
        if (c.refused) {
            EXPECT_EQ(runtime::str(reply.get("cmd")), "error");
            EXPECT_NE(runtime::str(reply.get("data")).find("read it in pages"), std::string::npos);
        } else {
            EXPECT_EQ(reply.get("data").as_text().size(), static_cast<size_t>(cap));  // never cut short
        }
    }
}

// A reporter on a Unix socket that greets every connection and answers test-suite requests when
// told to (or never), counting them.
class TreeReporter {
public:
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns. The thread is started in the body, when the other members are already
    // initialised.
    explicit TreeReporter(std::string path) : path_(std::move(path)) {
        listener_ = support::unix_socket_at(path_, 16);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // The order matters. `answer` releases threads that wait to reply, `stopping_` with the
    // shutdown gets the accept loop out of its blocking `accept4`, and the acceptor is joined
    // first because it is the one that adds to `connections_`; joining the list while it can still
    // grow would be a data race.
    ~TreeReporter() {
        answer = true;
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
    }
    // Set from the test and read by the connection threads, so it is atomic; while it is false a
    // request is counted but gets no tree.
    std::atomic<bool> answer = false;
    std::atomic<int> requests = 0;

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || stopping_) {
                if (fd >= 0) ::close(fd);
                return;
            }
            // The descriptor passes to a `UniqueFd` owned by the new thread, so each way out of
            // `serve` closes it.
            connections_.emplace_back([this, fd] { serve(runtime::fs::UniqueFd(fd)); });
        }
    }
    void serve(runtime::fs::UniqueFd fd) {
        const std::string hello = R"({"v": 1, "type": "hello", "job": "j"})" "\n";
        (void)!::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
        std::string request;
        char c;
        while (::read(fd.get(), &c, 1) == 1 && c != '\n') request += c;
        // A client that closes without sending leaves an empty request, which is neither counted
        // nor answered.
        if (request.find("testsuite") == std::string::npos) return;
        // Counted before the wait, so a test can tell that a fetch is in flight while its answer
        // is held back.
        ++requests;
        while (!answer) std::this_thread::sleep_for(5ms);
        const std::string tree =
            R"({"v": 1, "type": "testsuite", "data": {"seq_num": 1, "name": "job", "type": "Job", "fullid": "job", )"
            R"("starttime": null, "stoptime": null, "runtime": null, "result": null, "tasks": []}})" "\n";
        (void)!::send(fd.get(), tree.data(), tree.size(), MSG_NOSIGNAL);
    }

    std::string path_;
    runtime::fs::UniqueFd listener_;
    std::atomic<bool> stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

TEST(TreeFetch, ConcurrentRequestsShareOneFetch) {
    support::TempDir dir;
    TreeReporter reporter(dir / "reporter.sock");
    auto converter = std::make_shared<korvex::log::commands::parser::live::SectionHandler>();
    korvex::log::commands::TreeFetch fetch(dir / "reporter.sock", converter, 20000ms);
    auto body = [](korvex::log::commands::TreeFetch* f, TreeReporter* r) -> Task<void> {
        auto answers = std::make_shared<std::vector<Value>>();
        auto ask = [](korvex::log::commands::TreeFetch* f2, std::shared_ptr<std::vector<Value>> out) -> Task<void> {
            out->push_back(co_await f2->run());
        };
        for (int i = 0; i < 5; ++i) runtime::aio::spawn("tree", ask(f, answers));
        std::function<bool()> asked = [r] { return r->requests >= 1; };
        EXPECT_TRUE(co_await until(std::move(asked)));
        co_await runtime::aio::sleep(100ms);  // the other four join the fetch in flight
        r->answer = true;
        std::function<bool()> answered = [answers] { return answers->size() == 5; };
        EXPECT_TRUE(co_await until(std::move(answered)));
        EXPECT_EQ(r->requests, 1);
        for (const auto& a : *answers) EXPECT_EQ(runtime::json::dumps(a), runtime::json::dumps(answers->front()));
        // A request after the answer fetches anew.
        co_await f->run();
        EXPECT_EQ(r->requests, 2);
    };
    support::run_loop(body(&fetch, &reporter));
}

TEST(TreeFetch, ASilentReporterTimesOutAndAFetchOutlivesItsOwner) {
    support::TempDir dir;
    TreeReporter reporter(dir / "reporter.sock");
    auto converter = std::make_shared<korvex::log::commands::parser::live::SectionHandler>();
    auto fetch = std::make_unique<korvex::log::commands::TreeFetch>(dir / "reporter.sock", converter, 300ms);
    // The greeting comes but `answer` stays false, so the tree never does and the 300 ms run out.
    EXPECT_THROW(support::run_loop(fetch->run()), runtime::OSError);
    // Owner and converter go while a fetch is in flight: the fetch keeps what it uses.
    auto orphan = [](korvex::log::commands::TreeFetch* f) -> Task<void> {
        // No answer comes while this task waits, so an error from the fetch is a normal end for
        // it.
        try {
            co_await f->run();
        } catch (const runtime::Error&) {
        }
    };
    // Takes over both owning pointers, so that it can drop them while the loop runs; the
    // parameters live in the coroutine frame.
    auto body = [](std::unique_ptr<korvex::log::commands::TreeFetch> f, TreeReporter* r,
                   std::shared_ptr<korvex::log::commands::parser::live::SectionHandler> c, decltype(orphan) o) -> Task<void> {
        // The timed-out fetch above may already have counted as a request, so the wait is for one
        // more than that, not for the first.
        const int before = r->requests;
        runtime::aio::spawn("orphan", o(f.get()));
        std::function<bool()> asked = [r, before] { return r->requests > before; };
        EXPECT_TRUE(co_await until(std::move(asked)));
        // `orphan` still waits in `run`, called through a raw pointer to the object destroyed
        // here, so nothing in that call may touch the object once it has begun to wait.
        f.reset();
        c.reset();
        co_await runtime::aio::sleep(600ms);  // past the timeout: the worker ends on its own state
    };
    support::run_loop(body(std::move(fetch), &reporter, std::move(converter), orphan));
}

}  // namespace
