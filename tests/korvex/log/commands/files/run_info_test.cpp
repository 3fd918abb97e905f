/*
 * Checks how a log file of a run is opened, where a tail of it should begin, and how the followed
 * text comes back. The tests share one fixture whose temporary directory serves as the run
 * directory: each writes its files there, drives the handler's coroutines to their end with
 * `run_loop`, and compares text or positions. A position from `get_tail_start` can be handed to
 * `tailing_file`, whose stream is then drained through `collect`. Later tests look at system
 * errors, stream endings and leftover processes or descriptors.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <utility>

#include "korvex/log/commands/archive/archive.hpp"
#include "runtime/error.hpp"
#include "support/descriptors_used_up.hpp"
#include "support/read_refused.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::RunInfoFileHandler;
using korvex::log::commands::TailStream;
using runtime::Value;
using runtime::aio::Task;
using support::run_loop;

// "line 0\n", "line 1\n", ...: lines of different lengths, so positions tell lines apart.
std::string numbered_lines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

// Byte offset of a line counted from 0, found by stepping past one line feed per earlier line. The
// text needs at least `line` line feeds: a failed `find` gives npos, and npos + 1 wraps to 0,
// which restarts the search at the top.
int64_t position_of_line(const std::string& text, int line) {
    size_t pos = 0;
    for (int i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
    return static_cast<int64_t>(pos);
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, and a tail
// that follows the path can see the whole text on return.
void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text << std::flush;
}

// The count includes the descriptor that the directory walk itself holds, so it is meant for
// comparing two calls, not for use as an absolute number.
size_t open_descriptors() {
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

// Takes chunks until `want` bytes have arrived or the stream ends; gives up after 60 s so a
// fault shows as a failure instead of a hang.
Task<std::vector<std::string>> collect(TailStream& stream, size_t want) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::string> chunks;
    size_t got = 0;
    // One timer covers the whole call, not each chunk, so a slow trickle of chunks can't stretch
    // the wait.
    boost::asio::steady_timer guard(co_await boost::asio::this_coro::executor, std::chrono::seconds(60));
    while (got < want) {
        // `||` resumes with whichever side completes first and cancels the other; index 1 is the
        // timer, index 0 a chunk or the empty optional that marks the end of the stream.
        auto next = co_await (stream.next() || guard.async_wait(boost::asio::use_awaitable));
        if (next.index() == 1) break;
        auto chunk = std::get<0>(std::move(next));
        if (!chunk) break;
        got += chunk->size();
        chunks.push_back(std::move(*chunk));
    }
    co_return chunks;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string out;
    for (auto& c : chunks) out += c;
    return out;
}

struct RunInfoTest : testing::Test {
    support::TempDir tmp;
    RunInfoFileHandler handler{tmp.path()};
};

TEST_F(RunInfoTest, SocketPathAndEscape) {
    EXPECT_EQ(RunInfoFileHandler("/runs/job1").socketpath, "/runs/job1/reporter.sock");
    EXPECT_EQ(RunInfoFileHandler::_escape("a\nb\r\n"), "a\nb\r\n");
}

TEST_F(RunInfoTest, TailStartTable) {
    const std::string forty = numbered_lines(40);
    tmp.write("30.log", numbered_lines(30));
    tmp.write("5.log", numbered_lines(5));
    tmp.write("40.log", forty);
    tmp.write("nolf.log", "a\nb\nc");
    tmp.write("empty.log", "");
    const std::string thirty = numbered_lines(30);
    struct Case {
        std::string file;
        int64_t start_bytes, line_offset;
        int64_t want_line, want_bytes;
    };
    const Case cases[] = {
        {"30.log", 0, 20, 9, position_of_line(thirty, 9)},
        {"5.log", 0, 20, 0, 0},
        {"30.log", 0, 0, 29, position_of_line(thirty, 29)},
        {"40.log", position_of_line(forty, 10), 20, 9, position_of_line(forty, 19)},
        {"nolf.log", 0, 1, 1, 2},
        {"nolf.log", 3, 20, 0, 3},  // inside a line: its rest is line 0
        {"40.log", static_cast<int64_t>(forty.size()), 20, 0, static_cast<int64_t>(forty.size())},  // empty part
        {"empty.log", 0, 20, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " from " + std::to_string(c.start_bytes) + " offset " + std::to_string(c.line_offset));
        Value got = run_loop(handler.get_tail_start(c.file, c.start_bytes, c.line_offset));
        EXPECT_EQ(runtime::str(got), runtime::str(Value(runtime::Map{{"start_line", c.want_line},
                                                                    {"start_bytes", c.want_bytes},
                                                                    {"section_start_bytes", c.start_bytes}})));
    }
}

// A name that leads out of the run directory, by `..`, by an absolute path or through a link, gets
// the same error as a missing file, and so does a directory.
TEST_F(RunInfoTest, TailStartRefusals) {
    support::TempDir elsewhere;
    elsewhere.write("secret.log", "x\n");
    fs::create_symlink(elsewhere / "secret.log", tmp.path() / "link.log");
    fs::create_directory(tmp.path() / "sub");
    tmp.write("bad.log", "ok\n\xff\xfe\n");
    const std::string outside[] = {"missing.log", "../" + elsewhere.path().filename().string() + "/secret.log",
                                   elsewhere / "secret.log", "link.log", "sub"};
    for (const auto& name : outside) {
        SCOPED_TRACE(name);
        EXPECT_THROW(run_loop(handler.get_tail_start(name)), runtime::FileNotFoundError);
    }
    EXPECT_THROW(run_loop(handler.get_tail_start("bad.log")), runtime::DecodeError);
    EXPECT_THROW(run_loop(handler.get_tail_start("bad.log", -1)), runtime::ValueError);
    // An absolute path inside the directory is fine.
    tmp.write("good.log", "a\nb\n");
    EXPECT_EQ(run_loop(handler.get_tail_start(tmp / "good.log", 0, 0)).at("start_bytes"), Value(2));
}

// The errno and message of the OSError that `call` raises; 0 and "" when it raises none.
std::pair<int, std::string> os_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const runtime::OSError& e) {
        return {e.error_number(), e.what()};
    }
    return {0, ""};
}

// A file of the run that is there but cannot be opened (no descriptor left, no read permission)
// is never answered as missing: each way in tells the real cause.
TEST_F(RunInfoTest, AFileThatCannotBeOpenedIsNotTakenForMissing) {
    tmp.write("task.log", "one\n");
    tmp.write("locked.log", "two\n");
    run_loop(handler.get_tail_start("task.log"));  // the loop and its workers made first
    const std::pair<const char*, std::function<void(const std::string&)>> ways[] = {
        {"open_followed", [&](const std::string& name) { run_loop(handler.open_followed(name)); }},
        {"get_tail_start", [&](const std::string& name) { run_loop(handler.get_tail_start(name)); }},
        {"tailing_file",
         [&](const std::string& name) {
             auto stream = handler.tailing_file(name);
             run_loop(stream.next());
         }},
    };
    for (const auto& [way, call] : ways) {
        SCOPED_TRACE(way);
        std::pair<int, std::string> got;
        {
            // The scope hands the descriptors back before the check below and before the next file
            // is locked, as both may need some.
            support::DescriptorsUsedUp used_up;
            got = os_error_of([&] { call("task.log"); });
        }
        EXPECT_EQ(got, std::make_pair(EMFILE, "[Errno 24] Too many open files: '" + (tmp / "task.log") + "'"));
        {
            support::ReadRefused locked(tmp / "locked.log");
            // Root, for one, can read a file whatever its mode, so the second half is skipped
            // where the refusal can't be brought about.
            if (!locked.refused()) {
                std::cout << "skipped: a file cannot be made unreadable here\n";
                continue;
            }
            got = os_error_of([&] { call("locked.log"); });
        }
        EXPECT_EQ(got, std::make_pair(EACCES, "[Errno 13] Permission denied: '" + (tmp / "locked.log") + "'"));
    }
}

TEST_F(RunInfoTest, TailFollowsAppendsFromTheStartPosition) {
    std::string file = tmp.write("task.log", numbered_lines(30));
    auto chunks = run_loop([](RunInfoFileHandler& h, std::string file) -> Task<std::vector<std::string>> {
        Value start = co_await h.get_tail_start("task.log");
        auto stream = h.tailing_file("task.log", start.at("start_bytes").as_int());
        // Waiting for a first chunk makes sure the tail is running before the file grows.
        auto first = co_await collect(stream, 1);
        append(file, "more 1\r\nmore 2\rmore 3\n");
        // The wanted size counts the text after line ends are turned into "\n": the 22 bytes
        // appended arrive as 21, so waiting for 22 would last until the guard fires.
        auto later = co_await collect(stream, std::string("more 1\nmore 2\nmore 3\n").size());
        first.insert(first.end(), later.begin(), later.end());
        co_await stream.close();
        co_return first;
    }(handler, file));
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(chunks[0].starts_with("line 9\n")) << chunks[0];
    std::string text = joined(chunks);
    EXPECT_EQ(text, numbered_lines(30).substr(position_of_line(numbered_lines(30), 9)) + "more 1\nmore 2\nmore 3\n");
    for (auto& c : chunks) EXPECT_FALSE(c.empty());
}

TEST_F(RunInfoTest, BurstArrivesWholeInChunksOfAboutAKilobyte) {
    std::string file = tmp.write("big.log", "");
    std::string burst;
    // Each line is 53 bytes plus the digits of its number, at most 58 here, so the 80 bytes
    // allowed over 1 KiB below leave room for one whole line.
    for (int i = 0; burst.size() < (1u << 20); ++i) burst += "burst line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
    auto chunks = run_loop([](RunInfoFileHandler& h, std::string file, const std::string& burst) -> Task<std::vector<std::string>> {
        auto stream = h.tailing_file("big.log");
        append(file, burst);
        co_return co_await collect(stream, burst.size());
    }(handler, file, burst));
    EXPECT_EQ(joined(chunks), burst);
    // A chunk may end inside a line the writer has not finished; it never runs far past 1 KiB.
    for (auto& c : chunks) EXPECT_LE(c.size(), 1024u + 80u);
}

TEST_F(RunInfoTest, TailEndings) {
    tmp.write("bad.log", "fine\n");
    // A refused name fails at the first chunk; text that is not UTF-8 ends the stream.
    EXPECT_THROW(run_loop([](RunInfoFileHandler& h) -> Task<void> {
                     auto stream = h.tailing_file("../etc/passwd");
                     co_await stream.next();
                 }(handler)),
                 runtime::FileNotFoundError);
    auto chunks = run_loop([](RunInfoFileHandler& h, std::string file) -> Task<std::vector<std::string>> {
        auto stream = h.tailing_file("bad.log");
        auto first = co_await collect(stream, 5);
        // The invalid byte sits in the middle of the line, and not even the "bad " before it is
        // delivered: the joined text stays "fine\n".
        append(file, "bad \xff here\n");
        auto rest = co_await collect(stream, 1000);  // ends, does not wait for 1000 bytes
        first.insert(first.end(), rest.begin(), rest.end());
        co_return first;
    }(handler, tmp / "bad.log"));
    EXPECT_EQ(joined(chunks), "fine\n");
}

TEST_F(RunInfoTest, StartStopCyclesLeaveNoChildAndNoDescriptor) {
    tmp.write("task.log", numbered_lines(3));
    auto cycles = [](RunInfoFileHandler& h, int count) -> Task<void> {
        for (int i = 0; i < count; ++i) {
            auto stream = h.tailing_file("task.log");
            // Waiting for one chunk means each round really had a running tail to clean up.
            co_await stream.next();
            if (i % 2) co_await stream.close();  // the other half end by destruction
        }
    };
    run_loop(cycles(handler, 1));  // the loop's own descriptors are made on first use
    size_t before = open_descriptors();
    run_loop(cycles(handler, 100));
    EXPECT_EQ(open_descriptors(), before);
    int status = 0;
    // -1 with ECHILD says the process has no child at all; 0 would mean one still runs, and a
    // positive pid would be one that ended but had not been reaped until now.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
