// Many workers consolidating into one parent log while the parent logs from other threads,
// and forks while a logging thread holds logging locks.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "forked_support.hpp"
#include "korvex/log/brellum/brellum.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "korvex/runvane/runvane.hpp"
#include "runtime/logging/logging.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace brellum = korvex::log::brellum;
namespace logging = runtime::logging;
namespace parser = korvex::log::commands::parser;
namespace runvane = korvex::runvane;
using forked_test::lines_of;
using forked_test::read_file;
using runtime::Value;

namespace {

// Gives the named logger this handler alone. The INFO level keeps the module's debug lines out of
// the parent log, so they cannot appear among the lines checked later.
logging::Logger& attach(const char* name, std::shared_ptr<logging::Handler> handler) {
    auto& l = logging::get_logger(name);
    l.set_propagate(false);
    l.set_level(logging::INFO);
    l.clear_handlers();
    l.add_handler(std::move(handler));
    return l;
}

// Reports "logfile|size" lines into one file shared by all workers (one write per line).
class FileClient : public runvane::ReporterClient {
public:
    explicit FileClient(std::string path) : path_(std::move(path)) {}
    // O_APPEND places each line at the current end of the file, whichever worker wrote last, so
    // reports do not overwrite one another.
    void update_logfile_data(const runvane::LogfileData& d) override {
        std::string line = d.logfile + "|" + std::to_string(d.parent_logfile_size) + "\n";
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("report");
        ::close(fd);
    }

private:
    std::string path_;
};

}  // namespace

TEST(BrellumForkedThreads, SixtyFourWorkersConsolidateWhileTwoThreadsLog) {
    if (forked_test::kForkWithThreadsUnsafe) GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
    // Each worker logs 40 records, and those with i = 0, 10, 20 and 30 have two lines, which makes
    // 44 lines per worker.
    constexpr int kWorkers = 64, kLines = 40;
    support::TempDir tmp;
    const std::string parent = tmp / "TaskLog.main", reports = tmp / "reports";
    auto h = std::make_shared<brellum::TaskLogHandler>(parent);
    auto& work = attach("korvex.forkload", h);
    attach("korvex.log.brellum", h);
    h->enableForked(true);

    // Bounded, so that a hung worker cannot make the parent fill the disk while it waits.
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t)
        loggers.emplace_back([&, t] {
            for (int i = 0; i < 200000 && !stop.load(); ++i)
                work.info("parent t" + std::to_string(t) + " record " + std::to_string(i));
        });
    // Workers wait on the pipe until all are forked, then end together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < kWorkers; ++w) {
        pids.push_back(forked_test::start_worker([&, w] {
            ::close(gate[1]);
            char c;
            // read returns 0 only when no process holds the write end any more. Each worker
            // therefore closes its inherited copy first; otherwise it would wait for itself.
            while (::read(gate[0], &c, 1) > 0) {
            }
            runvane::init();
            runvane::runtime().reporter.client = std::make_shared<FileClient>(reports);
            for (int i = 0; i < kLines; ++i)
                work.info(i % 10 == 0 ? "worker " + std::to_string(w) + " multi\nworker " + std::to_string(w) + " part"
                                      : "worker " + std::to_string(w) + " line " + std::to_string(i));
        }));
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : pids) EXPECT_EQ(forked_test::wait_worker(pid, std::chrono::seconds(30)), 0);
    // The logging threads are stopped only after the last worker has ended, so that their records
    // compete with the blocks for the whole time.
    stop = true;
    for (auto& t : loggers) t.join();
    h->disableForked();
    h->close();

    const std::string text = read_file(parent);
    const auto lines = lines_of(text);
    // Maps the offset of each line's start to its index, so a reported offset can be checked to be
    // a line start and not merely a place inside the file.
    std::map<int64_t, size_t> line_at;
    for (size_t i = 0; i < lines.size(); ++i) line_at[lines[i].offset] = i;
    const auto reported = lines_of(read_file(reports));
    // One report per worker: a lost or doubled update changes this count.
    ASSERT_EQ(reported.size(), static_cast<size_t>(kWorkers));

    korvex::test::DirArchive archive(tmp.path());
    archive.stored_result = Value(runtime::Map{{"meta", Value(runtime::Map{{"result_format", "yaml"}})},
                                               {"scripts", runtime::List{}},
                                               {"summary", Value(runtime::Map{})}});
    support::run_loop(archive.parse_archive());

    for (const auto& report : reported) {
        const std::string child = report.text.substr(0, report.text.find('|'));
        const int64_t offset = std::stoll(report.text.substr(report.text.find('|') + 1));
        SCOPED_TRACE(child);
        // If a parent thread could write between taking the size and appending the block, the
        // offset would point to a parent record and the next check would fail.
        ASSERT_TRUE(line_at.count(offset)) << "no line starts at " << offset;
        size_t i = line_at[offset];
        ASSERT_EQ(lines[i].message, ">>>> Begin child log " + child);
        // The worker's name from its first own line; every line up to the End line is its own.
        const std::string who = lines[i + 1].message.substr(0, lines[i + 1].message.find(' ', 7));
        size_t j = i + 1;
        for (; j < lines.size() && lines[j].message != "<<<< End child log " + child; ++j)
            ASSERT_TRUE(lines[j].message.starts_with(who + " ")) << lines[j].text;
        ASSERT_LT(j, lines.size());
        EXPECT_EQ(j - i - 1, static_cast<size_t>(kLines + kLines / 10));
        // The end is exclusive: the start of the End line plus its text plus one byte for the
        // newline, so end - offset covers the block exactly.
        const int64_t end = lines[j].offset + static_cast<int64_t>(lines[j].text.size()) + 1;
        EXPECT_FALSE(std::filesystem::exists(child));

        // The viewer's section view of the reported range shows exactly these lines.
        auto section = std::make_shared<parser::LogSection>(
            archive,
            Value(runtime::Map{{"id", "1"}, {"section_id", "1"}, {"log_file", "TaskLog.main"}, {"log_start", offset},
                               {"log_size", end - offset}}),
            Value());
        const std::string block = text.substr(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
        Value bytes = support::run_loop(section->read_logs());
        EXPECT_EQ(bytes.at("file_content").as_text(), block);
        // The line view's rule reads one line past a window that ends at a line end.
        Value page = support::run_loop(section->read_log_lines());
        EXPECT_TRUE(page.at("file_content").as_text().starts_with(block));
        // Begin, 44 worker lines and End make 46, so the page may count at most 47.
        EXPECT_LE(page.at("count").as_int() - static_cast<int64_t>(j - i + 1), 1);
    }
}

TEST(BrellumForkedThreads, ThousandForksWhileAThreadLogs) {
    if (forked_test::kForkWithThreadsUnsafe) GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
    constexpr int kForks = 1000;
    support::TempDir tmp;
    const std::string parent = tmp / "TaskLog.main";
    auto h = std::make_shared<brellum::TaskLogHandler>(parent);
    auto& work = attach("korvex.forkstorm", h);
    attach("korvex.log.brellum", h);
    h->enableForked(true);
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        // Two-line records from a second thread raise the chance that a fork falls in the middle
        // of a write. The count is bounded so that the thread ends even if stop is never set.
        for (int i = 0; i < 1000000 && !stop.load(); ++i) work.info("parent record " + std::to_string(i) + "\nsecond line");
    });
    int hung = 0, failed = 0;
    for (int i = 0; i < kForks; ++i) {
        // Only the forking thread exists in the new process. A logging lock held by the other
        // thread at that moment would never be released there, and the worker's own record would
        // hang.
        pid_t pid = forked_test::start_worker([&] { work.info("worker record"); });
        int status = forked_test::wait_worker(pid, std::chrono::seconds(20));
        // A status of -1 stands for a worker that did not end in time, and it counts as failed
        // too. The first one ends the loop, since waiting 20 seconds for each of the rest could
        // take hours.
        hung += status == -1;
        failed += status != 0;
        if (hung) break;
    }
    stop = true;
    logger.join();
    h->disableForked();
    h->close();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
    int begins = 0, worker_lines = 0;
    for (const auto& l : lines_of(read_file(parent))) {
        begins += l.message.starts_with(">>>> Begin child log ");
        worker_lines += l.message == "worker record";
    }
    // Each worker must leave exactly one Begin line and one record, so both a lost block and one
    // copied twice are noticed.
    EXPECT_EQ(begins, kForks);
    EXPECT_EQ(worker_lines, kForks);
}
