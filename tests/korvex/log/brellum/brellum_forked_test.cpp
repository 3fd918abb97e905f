// Task logs of forked workers: own logs, consolidation into the parent's log, the job runner's
// update and the fork settings.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "forked_support.hpp"
#include "korvex/log/brellum/brellum.hpp"
#include "korvex/runvane/runvane.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brellum = korvex::log::brellum;
namespace logging = runtime::logging;
namespace runvane = korvex::runvane;
namespace fs = std::filesystem;
using forked_test::lines_of;
using forked_test::read_file;
using forked_test::start_worker;
using forked_test::wait_worker;

namespace {

// The test's logger and the module's own logger, both writing to `handler` only.
struct Attached {
    // Both loggers are set to DEBUG and stripped of earlier handlers, so the level of each handler
    // decides what it keeps. extra receives the same records as handler.
    explicit Attached(std::shared_ptr<logging::Handler> handler, std::shared_ptr<logging::Handler> extra = nullptr)
        : work(logging::get_logger("korvex.forktest")), module(logging::get_logger("korvex.log.brellum")) {
        for (auto* l : {&work, &module}) {
            l->set_propagate(false);
            l->set_level(logging::DEBUG);
            l->clear_handlers();
            l->add_handler(handler);
            if (extra) l->add_handler(extra);
        }
    }
    // The loggers are only referenced here and live on after the test, so the handlers are taken
    // off again; otherwise the next user of these loggers would still write to them.
    ~Attached() {
        work.clear_handlers();
        module.clear_handlers();
    }
    logging::Logger& work;
    logging::Logger& module;
};

// Writes each update as one line "logfile|parent_logfile|size" to a file, so the parent sees
// what its workers reported.
class FileClient : public runvane::ReporterClient {
public:
    explicit FileClient(std::string path) : path_(std::move(path)) {}
    // The file is opened anew for each update with O_APPEND and written in a single call, so a
    // worker needs nothing from the parent but the path. A short or failed write throws, which
    // would show as a failed update.
    void update_logfile_data(const runvane::LogfileData& d) override {
        std::string line = d.logfile + "|" + d.parent_logfile + "|" + std::to_string(d.parent_logfile_size) + "\n";
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("report");
        ::close(fd);
    }

private:
    std::string path_;
};

class FailingClient : public runvane::ReporterClient {
public:
    // The text "runner gone" is looked for in the module's debug output by the case "update
    // fails".
    void update_logfile_data(const runvane::LogfileData&) override { throw std::runtime_error("runner gone"); }
};

// Keeps only the message of each line, so that comparisons do not depend on the prefix in front of
// it.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    for (auto& l : lines_of(text)) out.push_back(l.message);
    return out;
}

}  // namespace

TEST(BrellumForked, WithoutConsolidationTheChildKeepsItsOwnLog) {
    support::TempDir tmp;
    const std::string parent = tmp / "TaskLog.main";
    auto h = std::make_shared<brellum::TaskLogHandler>(parent);
    // INFO on the handler keeps the module's debug lines about enabling and disabling out of the
    // task log, whose full content is compared below.
    h->set_level(logging::INFO);
    Attached logs(h);
    h->enableForked();
    logs.work.info("parent before");
    pid_t pid = start_worker([&] { logs.work.info("child line"); });
    // The worker has ended before the parent logs again, which makes the order of lines in the
    // parent log certain.
    ASSERT_EQ(wait_worker(pid), 0);
    logs.work.info("parent after");
    h->disableForked();
    h->close();

    // The worker's log is named after the parent's: for pid 4711 it would be
    // TaskLog.main:pid-4711, in the same directory.
    const std::string child = parent + ":pid-" + std::to_string(pid);
    EXPECT_EQ(messages(read_file(parent)), (std::vector<std::string>{
                                               "parent before", "Forked process " + std::to_string(pid) + " started, log: " + child,
                                               "parent after"}));
    EXPECT_EQ(messages(read_file(child)), (std::vector<std::string>{"child line"}));
}

TEST(BrellumForked, ConsolidatedBlocksAndTheRunnersUpdate) {
    enum class Runner { not_loaded, recording, failing, no_client };
    struct Case {
        const char* name;
        Runner runner;
        bool child_log_removed;
        bool reported;
        const char* debug;  // expected in the module's debug output
    };
    // The block is copied into the parent log in all four cases; the runner only decides what
    // happens around it. A failing update is logged at debug level and the child log still goes. A
    // runner that is loaded but has no client leaves the child log in place.
    const Case cases[] = {
        {"runner not loaded", Runner::not_loaded, true, false, nullptr},
        {"runner loaded", Runner::recording, true, true, nullptr},
        {"update fails", Runner::failing, true, false, "because of runner gone"},
        {"runner without client", Runner::no_client, false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir tmp;
        const std::string parent = tmp / "TaskLog.main", reports = tmp / "reports", debug = tmp / "debug.log";
        auto h = std::make_shared<brellum::TaskLogHandler>(parent);
        h->set_level(logging::INFO);
        // A second handler without a raised level catches the debug lines that h, set to INFO,
        // drops. The worker inherits it through the fork, so its lines end up in the same file.
        auto debug_handler = std::make_shared<logging::FileHandler>(debug);
        Attached logs(h, debug_handler);
        h->enableForked(true);
        logs.work.info("parent before");
        pid_t pid = start_worker([&] {
            if (c.runner != Runner::not_loaded) {
                // The runner is set up in the worker, after the fork, so the parent never has it
                // loaded and no case leaks into the next.
                runvane::init();
                std::shared_ptr<runvane::ReporterClient> client;
                if (c.runner == Runner::recording) client = std::make_shared<FileClient>(reports);
                if (c.runner == Runner::failing) client = std::make_shared<FailingClient>();
                runvane::runtime().reporter.client = client;
            }
            // One record with a newline inside counts as two log lines, which brings the total to
            // six: two from the parent, Begin, two from the worker, End.
            logs.work.info("child one\nchild two");
        });
        ASSERT_EQ(wait_worker(pid), 0);
        logs.work.info("parent after");
        h->disableForked();
        h->close();

        const std::string child = parent + ":pid-" + std::to_string(pid);
        const std::string text = read_file(parent);
        auto lines = lines_of(text);
        // An ASSERT, because lines[1] is indexed further down.
        ASSERT_EQ(lines.size(), 6u) << text;
        EXPECT_EQ(messages(text), (std::vector<std::string>{"parent before", ">>>> Begin child log " + child, "child one",
                                                             "child two", "<<<< End child log " + child, "parent after"}));
        EXPECT_EQ(fs::exists(child), !c.child_log_removed);
        if (c.reported) {
            // The reported size is the parent log's size before the block, which is the offset
            // where the Begin line starts. If "parent before" takes 60 bytes with its newline, the
            // report says 60.
            EXPECT_EQ(read_file(reports), child + "|" + parent + "|" + std::to_string(lines[1].offset) + "\n");
        } else {
            EXPECT_FALSE(fs::exists(reports));
        }
        std::string debug_text = read_file(debug);
        if (c.debug)
            EXPECT_NE(debug_text.find("Could not update the logs for TaskLog.main:pid-" + std::to_string(pid) + " " + c.debug),
                      std::string::npos)
                << debug_text;
        else
            EXPECT_EQ(debug_text.find("Could not update"), std::string::npos) << debug_text;
    }
}

TEST(BrellumForked, FinalizerWithoutDeleteKeepsTheChildLog) {
    support::TempDir tmp;
    const std::string parent = tmp / "TaskLog.main", child = tmp / "worker.log";
    auto h = std::make_shared<brellum::TaskLogHandler>(parent);
    h->set_level(logging::INFO);
    Attached logs(h);
    logs.work.info("parent");
    // A bare fork without enableForked: the handler does nothing by itself here, so the worker
    // switches files and calls the finalizer by hand.
    pid_t pid = runtime::process::fork();
    if (pid == 0) {
        h->changeFile(child);
        logs.work.info("kept");
        // The false argument asks for the copy without the removal of the child log.
        h->forked_finalizer(parent, false);
        ::_exit(0);  // no finalizers: the step above is the one under test
    }
    ASSERT_EQ(wait_worker(pid), 0);
    h->close();
    // The End line is in both files: it is written to the child log first and copied along with
    // the rest. There is no Begin line, since the finalizer does not write one.
    EXPECT_EQ(messages(read_file(parent)), (std::vector<std::string>{"parent", "kept", "<<<< End child log " + child}));
    EXPECT_EQ(messages(read_file(child)), (std::vector<std::string>{"kept", "<<<< End child log " + child}));
}

TEST(BrellumForked, NullDeviceParentForksQuietly) {
    support::TempDir tmp;
    auto h = std::make_shared<brellum::TaskLogHandler>(std::nullopt);
    Attached logs(h);
    h->enableForked(true);
    pid_t pid = start_worker([&] {
        logs.work.info("nowhere");
        // A failed gtest check in the worker would not reach the parent, so the worker throws and
        // the parent sees it in the exit status. With no log file there is nothing to switch to
        // and no finalizer to wait for.
        if (!h->logfile().empty() || runtime::process::pending_finalizers() != 0) throw std::runtime_error("switched");
    });
    EXPECT_EQ(wait_worker(pid), 0);
    h->disableForked();
}

TEST(BrellumForked, NextForkLogfileSettingsAndTheirRestore) {
    support::TempDir tmp;
    fs::create_directories(tmp.path() / "run");
    auto h = std::make_shared<brellum::TaskLogHandler>(tmp / "run/TaskLog.main");
    auto capture = std::make_shared<support::CapturingHandler>();
    Attached logs(h, capture);
    {
        // The name is relative and resolves next to the parent's log, so the worker writes
        // run/worker.log. The scope also registers the handler for forks, which nobody had done
        // before.
        auto scope = h->next_fork_logfile("worker.log");
        EXPECT_TRUE(h->forkRegistered());
        EXPECT_FALSE(h->consolidate_forked_logs());
        pid_t pid = start_worker([&] { logs.work.info("in worker"); });
        ASSERT_EQ(wait_worker(pid), 0);
    }
    EXPECT_EQ(messages(read_file(tmp / "run/worker.log")), (std::vector<std::string>{"in worker"}));
    EXPECT_EQ(h->on_fork_logfile(), std::nullopt);
    EXPECT_FALSE(h->forkRegistered());

    // false cannot turn consolidation off; the scope puts the switch and the registration back.
    h->enableForked(true);
    {
        auto scope = h->next_fork_logfile("other.log", false);
        EXPECT_TRUE(h->consolidate_forked_logs());
        EXPECT_EQ(h->on_fork_logfile(), std::optional<std::string>("other.log"));
    }
    EXPECT_TRUE(h->forkRegistered());
    h->disableForked();
    // The registration must be gone and the consolidation switch off before the next block,
    // because the checks after it expect the scope to put back exactly that state.
    h->enableForked(false);
    h->disableForked();

    // Put back after an exception as well.
    try {
        auto scope = h->consolidate_next_forked_logfile();
        EXPECT_TRUE(h->forkRegistered());
        EXPECT_TRUE(h->consolidate_forked_logs());
        throw std::runtime_error("block failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(h->forkRegistered());
    EXPECT_FALSE(h->consolidate_forked_logs());
    EXPECT_EQ(h->on_fork_logfile(), std::nullopt);

    // Repeated and unmatched calls: one registration, and the debug lines say what was found.
    h->enableForked();
    // The second call adds no registration but still turns consolidation on.
    h->enableForked(true);
    int entries = 0;
    for (const auto& e : runtime::process::after_fork_entries()) entries += e.object == h.get();
    EXPECT_EQ(entries, 1);
    EXPECT_TRUE(h->consolidate_forked_logs());
    h->disableForked();
    h->disableForked();
    std::vector<std::string> debug;
    for (const auto& line : capture->lines())
        if (line.find("orked tasklog generation") != std::string::npos) debug.push_back(line);
    const std::string on = "Enabled forked tasklog generation", off = "Disabled forked tasklog generation";
    // The first four on/off pairs come from the first scope, from enableForked(true) with its
    // disable, from enableForked(false) with its disable, and from the scope left by an exception.
    // The other.log scope adds none, as the handler was already registered. The last four lines
    // are the repeated and unmatched calls.
    EXPECT_EQ(debug, (std::vector<std::string>{on, off, on, off, on, off, on, off, on,
                                               "Forked tasklog generation is already enabled", off,
                                               "Forked tasklog generation was not enabled."}));
    h->close();
}

TEST(BrellumForked, DestroyedHandlerLeavesTheRegistry) {
    auto h = std::make_shared<brellum::TaskLogHandler>(std::nullopt);
    h->enableForked();
    // The address is kept only to be compared; the object behind it is gone after the reset. An
    // entry left in the registry would make a later fork work on a destroyed handler.
    const void* object = h.get();
    h.reset();
    for (const auto& e : runtime::process::after_fork_entries()) EXPECT_NE(e.object, object);
}
