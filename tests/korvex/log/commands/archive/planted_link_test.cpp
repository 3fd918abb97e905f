// The extraction directory removed just before a worker opens it, and a link to another
// directory planted at its path (the classic attack on a program that writes in a shared /tmp):
// nothing is written or read through the link, and the answers are those of a directory removed
// once. And a directory removed at every try, which must end in an error, not in a loop.
#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "runtime/json/json.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;

using korvex::log::commands::Archive;
using runtime::aio::Task;
using support::run_loop;

// Holds every thread of a worker pool until `release`: work offloaded to it meanwhile (an
// extraction, a reader's load) waits in the pool's queue, its worker not started, so it opens the
// directory only after the test has changed what stands at its path. The pool takes jobs in the
// order they come, and there are more of these than it has threads.
class PoolGate {
public:
    explicit PoolGate(boost::asio::thread_pool& pool = runtime::aio::io_pool()) {
        for (int i = 0; i < jobs_; ++i) {
            boost::asio::post(pool, [state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->started;
                state->opened.wait(lock, [&] { return state->open; });
            });
        }
    }
    ~PoolGate() { release(); }
    PoolGate(const PoolGate&) = delete;
    PoolGate& operator=(const PoolGate&) = delete;

    // True while some of its jobs have not started: then no job queued behind them has either.
    bool holding() const {
        std::lock_guard lock(state_->mutex);
        return !state_->open && state_->started < jobs_;
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->opened.notify_all();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable opened;
        int started = 0;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    const int jobs_ = static_cast<int>(std::max(64u, 4 * std::thread::hardware_concurrency()));
};

// How an operation on the archive ended.
struct Outcome {
    bool done = false;
    std::string error;  // empty when it succeeded
    std::string result;  // the parsed result as JSON
};

enum class Work { Extract, Parse };

Task<void> run(Archive& archive, Work work, std::shared_ptr<Outcome> out) {
    try {
        if (work == Work::Extract) {
            co_await archive.extract_archive();
        } else {
            auto parsed = co_await archive.parse_archive();
            out->result = runtime::json::dumps(parsed->results);
        }
    } catch (const std::exception& e) {
        out->error = e.what();
    }
    out->done = true;
}

void start(Archive& archive, Work work, std::shared_ptr<Outcome> out) {
    boost::asio::co_spawn(runtime::aio::loop(), run(archive, work, std::move(out)), boost::asio::detached);
}

// Waits (on the loop) until `ready` holds; false after the deadline.
template <class Ready>
Task<bool> wait_for(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await runtime::aio::sleep(std::chrono::milliseconds(1));
    }
    co_return true;
}

const char* name_of(Work work) { return work == Work::Extract ? "extract_archive" : "parse_archive"; }

struct PlantedLink {
    Work work;
    bool extracted_first;   // the worker held is the reader's, not an extraction's
    bool made_again_first;  // another request makes the directory again before the link comes
};

// Starts `c.work` and, while its worker waits to open the directory, removes the directory (with
// `c.made_again_first`: lets another request make it again, then removes that one) and plants a
// link to `elsewhere` at its path. `held`: the worker had not started when the link came.
Task<bool> plant_link(Archive& archive, PlantedLink c, fs::path elsewhere, std::shared_ptr<Outcome> out,
                      std::shared_ptr<Outcome> other, bool& held) {
    const fs::path first = archive.dir;
    PoolGate gate(c.extracted_first ? runtime::aio::cpu_pool() : runtime::aio::io_pool());
    start(archive, c.work, out);
    co_await runtime::aio::sleep(std::chrono::milliseconds(1));  // its job is queued
    fs::remove_all(first);
    if (c.made_again_first) {
        start(archive, c.work, other);
        co_await runtime::aio::sleep(std::chrono::milliseconds(1));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(first))) << "made again at its path";
        fs::remove_all(first);
    }
    fs::create_directory_symlink(elsewhere, first);
    held = gate.holding();
    gate.release();
    auto ended = [&] { return out->done && (!c.made_again_first || other->done); };
    co_return co_await wait_for(ended);
}

// Starts `work` and removes the directory under every try of it until the work ends or
// `max_removals` were made; then lets it go on. `removals`: how many were made.
Task<bool> remove_at_every_try(Archive& archive, Work work, std::shared_ptr<Outcome> out, int max_removals,
                               int& removals) {
    auto gate = std::make_unique<PoolGate>();
    start(archive, work, out);
    co_await runtime::aio::sleep(std::chrono::milliseconds(1));
    auto tried = [&] { return out->done || fs::is_directory(archive.dir); };
    for (; !out->done && removals < max_removals; ++removals) {
        // Removed under the worker about to start; the next try waits behind the next gate.
        fs::remove_all(archive.dir);
        auto next = std::make_unique<PoolGate>();
        gate->release();
        gate = std::move(next);
        // The try failed and the directory is made again for the next, or the work gave up.
        if (!co_await wait_for(tried)) co_return false;
    }
    gate->release();
    auto ended = [&] { return out->done; };
    co_return co_await wait_for(ended);
}

struct PlantedLinkTest : testing::Test {
    support::TempDir tmp;
    // The viewer's private directories go below the test's own directory.
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    std::string zip_path = tmp / "job.zip";
    // What the link leads to: a directory holding another job's results.
    fs::path elsewhere = tmp.path() / "elsewhere";
    std::string planted = runtime::json::dumps(support::make_native_report({.job_name = "planted"}).document);

    void SetUp() override {
        korvex::log::commands::parser::init();
        const std::string report = runtime::json::dumps(support::make_native_report({.sections = 3}).document);
        support::ZipBuilder()
            .file("results.json", report)
            .file("env.txt", "env")
            .file("task.log", "starting\nERROR: it broke\n")
            .write(zip_path);
        fs::create_directory(elsewhere);
        std::ofstream(elsewhere / "results.json") << planted;
    }

    // The names in `elsewhere` and the text of its results file.
    std::string what_is_elsewhere() const {
        std::string out;
        for (const auto& entry : fs::directory_iterator(elsewhere)) out += entry.path().filename().string() + " ";
        return out + support::read_file(elsewhere / "results.json");
    }

    // The result as a fresh archive of the same zip file parses it.
    std::string fresh_result() {
        Archive fresh(zip_path);
        return runtime::json::dumps(run_loop(fresh.parse_archive())->results);
    }
};

TEST_F(PlantedLinkTest, ALinkPlantedBeforeTheWorkerOpensTheDirectoryIsNeverFollowed) {
    const std::string want = fresh_result();
    const std::string untouched = what_is_elsewhere();
    const PlantedLink cases[] = {
        {Work::Extract, false, false}, {Work::Extract, false, true},  // the extraction's worker
        {Work::Parse, false, false},   {Work::Parse, false, true},    // the results member's
        {Work::Parse, true, false},    {Work::Parse, true, true},     // the reader's
    };
    for (const PlantedLink c : cases) {
        SCOPED_TRACE(std::string(name_of(c.work)) + (c.extracted_first ? ", extracted first" : "") +
                     (c.made_again_first ? ", made again first" : ""));
        Archive archive(zip_path);
        if (c.extracted_first) run_loop(archive.extract_archive());
        const fs::path first = archive.dir;
        auto out = std::make_shared<Outcome>();
        auto other = std::make_shared<Outcome>();
        bool held = false;
        const bool finished = run_loop(plant_link(archive, c, elsewhere, out, other, held));
        ASSERT_TRUE(held) << "the worker started before the link was planted";
        ASSERT_TRUE(finished);
        EXPECT_EQ(what_is_elsewhere(), untouched);
        fs::remove(first);  // the planted link
        EXPECT_EQ(out->error, "");
        EXPECT_EQ(other->error, "");
        EXPECT_NE(archive.dir, first);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(archive.dir)));
        if (c.work == Work::Parse) {
            EXPECT_EQ(out->result, want);
            if (c.made_again_first) {
                EXPECT_EQ(other->result, want);
            }
        } else {
            EXPECT_TRUE(fs::exists(archive.dir / "env.txt"));
        }
        EXPECT_EQ(runtime::json::dumps(run_loop(archive.parse_archive())->results), want);
        fs::remove_all(elsewhere);
        fs::create_directory(elsewhere);
        std::ofstream(elsewhere / "results.json") << planted;
    }
}

// The reads that answer requests (a listing, a file page, a section's log and its first error)
// run on a worker after the loop looked at the directory: a directory swapped for a link to
// another one meanwhile is never read through it.
TEST_F(PlantedLinkTest, ReadsWhileServingNeverFollowALinkSwappedInAfterTheLook) {
    using Read = std::function<Task<std::string>(Archive&)>;
    auto text = [](const runtime::Value& page) { return page.at("file_content").as_text(); };
    const std::pair<const char*, Read> reads[] = {
        {"listing",
         [](Archive& a) -> Task<std::string> {
             const runtime::Value listing = co_await a.listdir();
             std::string names;
             for (const auto& entry : listing.as_list()) names += entry.at("file_name").as_text() + " ";
             co_return names;
         }},
        {"file page",
         [&](Archive& a) -> Task<std::string> { co_return text(co_await a.read_lines((a.dir / "env.txt").string())); }},
        {"whole file", [&](Archive& a) -> Task<std::string> { co_return text(co_await a.read_file("env.txt")); }},
        {"section log",
         [&](Archive& a) -> Task<std::string> {
             co_return text(*co_await a.read_bytes_inside(a.dir, (a.dir / "env.txt").string(), 0, -1, 0, 0));
         }},
        {"first error",
         [](Archive& a) -> Task<std::string> {
             co_return runtime::json::dumps(*co_await a.first_error_inside(a.dir, (a.dir / "task.log").string(), 0, -1));
         }},
    };
    for (const char* name : {"env.txt", "task.log", "planted.txt"}) std::ofstream(elsewhere / name) << "PLANTED\nERROR\n";
    for (const auto& [what, read] : reads) {
        SCOPED_TRACE(what);
        // What an archive answers where nothing is swapped, and one that has read nothing yet (so
        // keeps no file open from an earlier read).
        std::string want;
        {
            Archive fresh(zip_path);
            want = run_loop(read(fresh));
        }
        Archive archive(zip_path);
        run_loop(archive.extract_archive());
        const fs::path dir = archive.dir;
        auto got = std::make_shared<std::optional<std::string>>();
        // Named capture: clang before 16 cannot capture a structured binding.
        auto swap_while_queued = [&, &read = read]() -> Task<bool> {
            PoolGate gate;
            auto ask = [](Archive& a, Read r, std::shared_ptr<std::optional<std::string>> out) -> Task<void> {
                try {
                    *out = co_await r(a);
                } catch (const std::exception& e) {
                    *out = std::string("error: ") + e.what();
                }
            };
            boost::asio::co_spawn(runtime::aio::loop(), ask(archive, read, got), boost::asio::detached);
            co_await runtime::aio::sleep(std::chrono::milliseconds(1));  // looked, and its job is queued
            fs::rename(dir, tmp.path() / "away");
            fs::create_directory_symlink(elsewhere, dir);
            EXPECT_TRUE(gate.holding()) << "the read started before the link was planted";
            gate.release();
            co_return co_await wait_for([&] { return got->has_value(); });
        };
        ASSERT_TRUE(run_loop(swap_while_queued()));
        fs::remove(dir);
        fs::rename(tmp.path() / "away", dir);
        EXPECT_EQ(**got, want);
    }
}

TEST_F(PlantedLinkTest, ADirectoryRemovedAtEveryTryEndsInAClearError) {
    // Far more removals than an archive tries; an archive that never gives up succeeds once they stop.
    constexpr int kRemovals = 20;
    for (const Work work : {Work::Extract, Work::Parse}) {
        SCOPED_TRACE(name_of(work));
        Archive archive(zip_path);
        auto out = std::make_shared<Outcome>();
        int removals = 0;
        const bool finished = run_loop(remove_at_every_try(archive, work, out, kRemovals, removals));
        ASSERT_TRUE(finished);
        EXPECT_EQ(out->error, "A directory of " + zip_path + " was removed again and again (" +
                                  std::to_string(Archive::kDirTries) + " times while it was read); giving up");
        EXPECT_LE(removals, Archive::kDirTries + 1);
        // Once the clean-up stops, the archive answers again.
        EXPECT_EQ(runtime::json::dumps(run_loop(archive.parse_archive())->results), fresh_result());
    }
}

}  // namespace
