/*
 * Drives the task-log and screen handlers through real loggers and checks the files, in-memory
 * streams and handler properties that result. Most tests take their logger from logger_with, which
 * resets a logger shared by the whole process to one handler, so that each test sees only its own
 * output. Record numbers come from one running sequence per process, shared by the loggers and
 * handlers, so expectations are relative to the first number read. Whether a record carries thread
 * tags depends on how many threads are alive, and tests that rely on being the only thread or on
 * low numbers are skipped when the process is shared.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "support/alone_in_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brellum = korvex::log::brellum;
namespace logging = runtime::logging;
using support::TempDir;

namespace {

using support::read_file;

// Runs the test body in `dir` as the current directory.
class InDirectory {
public:
    // The initializer reads the old directory before the body changes it. The current directory
    // belongs to the whole process, so no other thread may depend on relative paths while an
    // instance lives.
    explicit InDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // Runs on every way out of the test body, an early return from a failed ASSERT included.
    // Declare the object after the TempDir it points into, so that the directory is left before
    // the TempDir is destroyed.
    ~InDirectory() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

// Loggers are found by name and outlive the test, so a second call with the same name reconfigures
// the same object: its earlier handlers are dropped and only the given one stays. Propagation is
// off to keep records away from handlers of parent loggers, and the DEBUG level lets through every
// level these tests log at.
logging::Logger& logger_with(const char* name, std::shared_ptr<logging::Handler> handler) {
    auto& logger = logging::get_logger(name);
    logger.set_propagate(false);
    logger.set_level(logging::DEBUG);
    logger.clear_handlers();
    logger.add_handler(std::move(handler));
    return logger;
}

// The message part of each task-log line.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> out;
    // Only text closed by a line feed counts as a line; a tail without one is dropped. Lines
    // without "]: " are passed over, so a seeded "old" line never shows up among the messages.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        if (auto end = line.find("]: "); end != std::string::npos) out.push_back(line.substr(end + 3));
    }
    return out;
}

// The kernel's count of this process's threads.
int live_threads() {
    // The line reads like "Threads:" followed by a tab and the count; substr(8) begins at the tab,
    // which stoi skips. Without such a line the result is 0, which callers comparing with 1 take
    // as a single thread.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

}  // namespace

TEST(TaskLogHandler, FileNameRules) {
    TempDir tmp;
    // The expected paths are compared as text with what the handler derives from the current
    // directory, which the system reports with symbolic links resolved, so the base has to be
    // canonical too.
    auto run = std::filesystem::canonical(tmp.path()) / "run";
    std::filesystem::create_directories(run);
    InDirectory cwd(run);

    brellum::TaskLogHandler none(std::nullopt);
    brellum::TaskLogHandler empty("");
    for (auto* h : {&none, &empty}) {
        EXPECT_EQ(h->logfile(), "");
        EXPECT_EQ(h->logdir(), run.string());
        // The constructor records a missing name as "", for nullopt as well, whereas changeFile
        // further down records its argument as given, nullopt included.
        EXPECT_EQ(h->history(), (std::vector<std::optional<std::string>>{""}));
        EXPECT_EQ(h->name(), "TaskLog-");
        EXPECT_FALSE(h->coloured());
        EXPECT_NE(dynamic_cast<brellum::TaskLogFormatter*>(h->formatter().get()), nullptr);
        EXPECT_EQ(h->stream()->name(), "/dev/null");
    }

    // At construction a bare name is joined to the current directory, yet logdir stays empty
    // because the argument itself had no directory part.
    brellum::TaskLogHandler h("TaskLog.main");
    const std::string main_log = (run / "TaskLog.main").string();
    EXPECT_EQ(h.logfile(), main_log);
    EXPECT_EQ(h.logdir(), "");
    EXPECT_EQ(h.name(), "TaskLog-" + main_log);
    struct Step {
        std::optional<std::string> arg;
        std::string logfile, logdir;
    };
    const std::string tmpdir = tmp.str();
    // The steps run in order on one handler, each starting from the state the last one left. A
    // bare name stays bare while logdir is empty. A name with a directory sets logdir to that
    // directory as written, while logfile has "run/.." folded away. The next bare name is then
    // joined to the remembered logdir without folding, and an empty or absent name clears logfile
    // but keeps logdir.
    const Step steps[] = {
        {"TaskLog.next", "TaskLog.next", ""},
        {tmpdir + "/run/../logs/TaskLog.x", tmpdir + "/logs/TaskLog.x", tmpdir + "/run/../logs"},
        {"TaskLog.y", tmpdir + "/run/../logs/TaskLog.y", tmpdir + "/run/../logs"},
        {"", "", tmpdir + "/run/../logs"},
        {std::nullopt, "", tmpdir + "/run/../logs"},
    };
    // Switching opens the file at once and does not create directories, so this one has to exist
    // before the second step.
    std::filesystem::create_directories(tmp.path() / "logs");
    std::vector<std::optional<std::string>> history{main_log};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.arg.value_or("<none>"));
        h.changeFile(s.arg);
        history.push_back(s.arg);
        EXPECT_EQ(h.logfile(), s.logfile);
        EXPECT_EQ(h.logdir(), s.logdir);
        EXPECT_EQ(h.name(), "TaskLog-" + s.logfile);
    }
    EXPECT_EQ(h.history(), history);
    // The relative name was opened against the current directory, which is run.
    EXPECT_TRUE(std::filesystem::exists(run / "TaskLog.next"));
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "logs" / "TaskLog.y"));
    // A missing directory fails the switch; the old file is already closed.
    EXPECT_THROW(h.changeFile(tmpdir + "/missing/TaskLog.z"), runtime::FileNotFoundError);
    // The new name is stored before the file is opened, so logfile names the path that failed and
    // not the previous file.
    EXPECT_EQ(h.logfile(), tmpdir + "/missing/TaskLog.z");
    EXPECT_THROW(brellum::TaskLogHandler(tmpdir + "/missing/x"), runtime::FileNotFoundError);
}

TEST(TaskLogHandler, ModesColourConcatenateAndClose) {
    TempDir tmp;
    auto file = tmp / "TaskLog.main";
    // The null handler is only a placeholder: the loop clears it before the first record is
    // logged.
    auto& logger = logger_with("tlh.modes", nullptr);
    // With "a" the seeded line and both records survive. With "w" the file is cut once when the
    // handler is built and again when changeFile reopens it, so "new" is lost and only "again"
    // remains.
    for (const char* mode : {"a", "w"}) {
        SCOPED_TRACE(mode);
        // Seeds the file afresh in each pass, or the second mode would start from the output of
        // the first.
        tmp.write("TaskLog.main", "old\n");
        auto h = std::make_shared<brellum::TaskLogHandler>(file, mode);
        logger.clear_handlers();
        logger.add_handler(h);
        logger.info("new");
        h->changeFile(file);  // reopened with the same mode
        logger.info("again");
        h->close();
        EXPECT_EQ(messages(read_file(file)), std::string(mode) == "a"
                                                 ? (std::vector<std::string>{"new", "again"})
                                                 : (std::vector<std::string>{"again"}));
        EXPECT_EQ(read_file(file).starts_with("old\n"), std::string(mode) == "a");
    }

    brellum::TaskLogHandler h(file);
    h.set_coloured(true);
    EXPECT_NE(dynamic_cast<brellum::ColouredTaskLogFormatter*>(h.formatter().get()), nullptr);
    auto first = h.formatter();
    h.set_coloured(false);
    EXPECT_NE(dynamic_cast<brellum::TaskLogFormatter*>(h.formatter().get()), nullptr);

    for (bool del : {false, true}) {
        SCOPED_TRACE(del);
        auto child = tmp.write("child.log", "child line 1\nchild line 2\n");
        // Read again in each pass, because the first pass has already added its two lines to the
        // task log. The child's lines are expected verbatim, without number, time or tags.
        std::string before = read_file(file);
        h.concatenateLog(child, del);
        EXPECT_EQ(read_file(file), before + "child line 1\nchild line 2\n");
        // The flag decides the fate of the source file only: false leaves it in place, true
        // removes it once its text has been taken over.
        EXPECT_EQ(std::filesystem::exists(child), !del);
    }
    EXPECT_THROW(h.concatenateLog(tmp / "absent.log"), runtime::FileNotFoundError);
    h.close();
    EXPECT_NO_THROW(h.close());
    // A closed handler has a null stream, unlike one without a file name, whose stream is the null
    // device.
    EXPECT_EQ(h.stream(), nullptr);
    h.changeFile(tmp / "TaskLog.after");  // a closed handler opens the new file
    EXPECT_NE(h.stream(), nullptr);
    h.close();
}

TEST(TaskLogHandler, ConsecutiveRecordsOfAThreadKeepTheirOwnLines) {
    SKIP_UNLESS_ALONE_IN_PROCESS();
    // A thread's records are rebuilt in place: the parts, tags and level of one record must not
    // reach the next.
    TempDir tmp;
    auto file = tmp / "TaskLog.main";
    auto h = std::make_shared<brellum::TaskLogHandler>(file);
    auto& logger = logger_with("tlh.consecutive", h);
    logger.info("a\nb");
    logger.warning("c");
    logger.info("d\ne");
    {
        // With a second thread alive the next record carries the thread's tags.
        std::promise<void> release;
        // The thread blocks on the future until set_value, so it is certain to be alive while "f"
        // is logged. The future is moved into the closure because it cannot be copied.
        std::thread waiting([done = release.get_future()] { done.wait(); });
        logger.info("f");
        release.set_value();
        waiting.join();
    }
    // Alone again (once the thread count is read anew), the next record has no thread tags.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    logger.info("g");
    h->close();
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Two lines each for "a\nb" and "d\ne", and one each for "c", "f" and "g", make seven.
    ASSERT_EQ(lines.size(), 7u);
    // The tags name the thread that logs, which is the test's own, and not the one that waits. The
    // "]" put in front below demands that they follow another tag.
    const std::string thread_tags = "[tid=" + std::to_string(logging::current_thread_id()) + "][tname=";
    EXPECT_NE(lines[5].find("]" + thread_tags), std::string::npos) << lines[5];
    EXPECT_TRUE(lines[5].ends_with("]: f"));
    // (A sanitizer's own helper thread counts as a live thread too.)
    EXPECT_EQ(lines[6].find("[tid=") != std::string::npos, live_threads() > 1) << lines[6];
    EXPECT_TRUE(lines[6].ends_with("]: g"));
    // The last two lines are dealt with above; the loop below covers the five logged before the
    // second thread started.
    lines.resize(5);
    const long first = std::stol(lines[0]);
    // Each line takes a number, so if "a" gets n, "b" gets n+1, "c" n+2 and "d" n+3. A part tag
    // quotes the number of its record's first line, which is why "e" also shows n+3 although its
    // own line is numbered n+4.
    const std::string n = std::to_string(first), n3 = std::to_string(first + 3);
    struct Want {
        std::string level;
        std::string end;
    };
    const std::vector<Want> want = {{"-6-INFO: ", "[part=" + n + ".1/2]: a"},  {"-6-INFO: ", "[part=" + n + ".2/2]: b"},
                                    {"-4-WARNING: ", "]: c"},                   {"-6-INFO: ", "[part=" + n3 + ".1/2]: d"},
                                    {"-6-INFO: ", "[part=" + n3 + ".2/2]: e"}};
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(std::stol(lines[i]), first + static_cast<long>(i));
        EXPECT_NE(lines[i].find(want[i].level), std::string::npos);
        EXPECT_TRUE(lines[i].ends_with(want[i].end));
        // Only index 2, the single-line "c", has no part tag. One found there would have leaked
        // from the record before it.
        EXPECT_EQ(lines[i].find("[part=") != std::string::npos, i != 2);
        EXPECT_EQ(lines[i].find("[tid="), std::string::npos);
    }
}

TEST(TaskLogHandler, LinesWrittenStraightFromTheCallAreTheRecordsLines) {
    // A thread's second and later records through a logger whose only handler is a plain task
    // log are written without a record; with a second handler they go through the record. Both
    // must give the same lines, numbered one after another.
    TempDir tmp;
    // The name is registered before any record of level 27 is logged, and it stays registered for
    // the rest of the process.
    logging::add_level_name(27, "NOTICE");
    struct Case {
        const char* logger;
        int level;
        const char* message;
    };
    // Neighbouring cases differ in logger, level or text, so a line kept from the previous record
    // must be renewed when its prefix no longer fits. The two-line and empty messages and the
    // non-ASCII text cover content that is not a plain single line.
    const Case cases[] = {
        {"tlh.direct", logging::INFO, "plain"},
        {"tlh.direct", logging::INFO, "plain again"},
        {"tlh.direct", logging::WARNING, "another level"},
        {"__main__", logging::ERROR, "the script's own"},
        {"korvex.log.tcl.ns.proc.sub", logging::DEBUG, "a tcl procedure's"},
        {"korvex.dïrect.ünïcode", logging::CRITICAL, "upper-cased names"},
        {"tlh.direct", 27, "a level named later"},
        {"tlh.direct", 33, "a level without a name"},
        {"tlh.direct", logging::INFO, "two\nlines"},
        {"tlh.direct", logging::INFO, ""},
        {"tlh.direct", logging::INFO, "tab\tand non-ASCII \xc3\xa9 stay"},
    };
    // Each case logs twice in a row to each file, in this thread and in another one that renames
    // itself halfway.
    auto direct = std::make_shared<brellum::TaskLogHandler>(tmp / "TaskLog.direct");
    auto built = std::make_shared<brellum::TaskLogHandler>(tmp / "TaskLog.built");
    // A terminator other than the default shows that both ways of writing take it from the
    // handler.
    for (auto* h : {&direct, &built}) (*h)->terminator = "\r\n";
    auto log_cases = [&] {
        for (const auto& c : cases)
            for (auto* h : {&direct, &built}) {
                // Resets the logger for each handler in turn, so a record goes to one of the two
                // files and never to both.
                auto& logger = logger_with(c.logger, *h);
                if (*h == built) logger.add_handler(std::make_shared<logging::NullHandler>());
                logger.log(c.level, c.message);
                logger.log(c.level, c.message);
            }
    };
    log_cases();
    // Joined at once, so the cases of the two threads never overlap and line i of one file answers
    // line i of the other.
    std::thread([&] {
        log_cases();
        logging::set_current_thread_name("renamed");
        log_cases();
    }).join();
    direct->close();
    built->close();
    // Each line's number, and the line without the numbers and the time.
    std::vector<long> numbers;
    auto lines_of = [&](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // getline takes off the line feed only, which leaves the carriage return of the
            // terminator.
            if (line.ends_with('\r')) line.pop_back();
            numbers.push_back(std::stol(line));
            // Finds the separators after the number, the host and the time; the colons inside the
            // time are not followed by a space and so do not match. "7: host1:
            // 2024-05-06T07:08:09: %X-6-INFO: ..." becomes ": host1: %X-6-INFO: ...". The erase
            // below then turns "[part=8.1/2]" into "[part=.1/2]", keeping the position and count
            // of the part.
            size_t host = line.find(": "), time = line.find(": ", host + 2), rest = line.find(": ", time + 2);
            out.push_back(line.substr(host, time - host) + line.substr(rest));
            // A part names its record's number too.
            if (size_t part = out.back().find("[part="); part != std::string::npos)
                out.back().erase(part + 6, out.back().find('.', part) - part - 6);
        }
        return out;
    };
    const std::string direct_text = read_file(tmp / "TaskLog.direct");
    const auto lines = lines_of(direct_text), built_lines = lines_of(read_file(tmp / "TaskLog.built"));
    // Three runs of the cases, two records per case, and 11 cases plus one extra line: 3 * 2 * 12
    // = 72 lines in each file.
    ASSERT_EQ(lines.size(), 3 * 2 * (std::size(cases) + 1));  // the two-line message gives two lines
    ASSERT_EQ(built_lines.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], built_lines[i]) << "line " << i;
    EXPECT_NE(direct_text.find("%SCRIPT-3-ERROR: "), std::string::npos);
    EXPECT_NE(direct_text.find("%TCL-7-NS: "), std::string::npos);
    EXPECT_NE(direct_text.find("%DÏRECT-2-CRITICAL: "), std::string::npos);
    EXPECT_NE(direct_text.find("-5-NOTICE: "), std::string::npos);
    // A level without a name is written as "Level 33" and takes severity 6, while the named level
    // 27 above gets 5 from its name NOTICE.
    EXPECT_NE(direct_text.find("-6-Level 33: "), std::string::npos);
    EXPECT_NE(direct_text.find("[tname=renamed]: plain\r\n"), std::string::npos);
    // Every line took a number of its own, none was skipped.
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[0] + static_cast<long>(i));
}

TEST(TaskLogHandler, DirectLinesNumberAcrossDigitsAndKeepLongMessagesWhole) {
    SKIP_UNLESS_ALONE_IN_PROCESS();
    // A thread's direct line keeps its text in place and steps its number: numbers that gain a
    // digit, numbers taken in between by records built for another logger, and a long message
    // among short ones must all read as freshly written lines.
    TempDir tmp;
    auto handler = std::make_shared<brellum::TaskLogHandler>(tmp / "TaskLog.0");
    auto& direct = logger_with("tlh.digits", handler);
    // Shares the handler, and so the file and the numbering, with the direct logger. The extra
    // NullHandler sends its records through the record path.
    auto& built = logger_with("tlh.digits.built", handler);
    built.add_handler(std::make_shared<logging::NullHandler>());
    std::vector<std::string> sent;
    // Starting below 9, 1100 records carry the numbers past 10, 100 and 1000. Every 97th goes
    // through the built logger, beginning with the first; record 500, the long one, is not a
    // multiple of 97 and takes the direct way.
    for (int i = 0; i < 1100; ++i) {
        sent.push_back(i == 500 ? std::string(20000, 'x') : "record " + std::to_string(i));
        (i % 97 == 0 ? built : direct).info(sent.back());
    }
    handler->close();
    std::istringstream in(read_file(tmp / "TaskLog.0"));
    long first = 0;
    size_t i = 0;
    for (std::string line; std::getline(in, line); ++i) {
        // Guards the access to sent[i] below should the file hold more lines than were logged.
        ASSERT_LT(i, sent.size());
        const std::string number = line.substr(0, line.find(": "));
        if (i == 0) first = std::stol(number);
        // Compared as text and not as a value, so a stray or leftover character around the digits
        // would fail too.
        ASSERT_EQ(number, std::to_string(first + static_cast<long>(i))) << "line " << i;
        ASSERT_TRUE(line.ends_with("]: " + sent[i])) << "line " << i;
        ASSERT_NE(line.find(": %TLH-6-INFO: %[pid="), std::string::npos) << "line " << i;
    }
    EXPECT_EQ(i, sent.size());
    EXPECT_LT(first, 9);  // the numbers gained two digits on the way
}

TEST(TaskLogHandler, AKeptDirectLineFollowsWhatChangesBetweenRecords) {
    // A thread reuses its last direct line while nothing it was made from changed; each change
    // below, made between two records of the same logger and level, must show in the next line.
    struct Change {
        const char* what;
        // undo must put back a state whose line lacks the expected text, because the record logged
        // after it is checked for exactly that.
        std::function<void()> make, undo;
        const char* expected;  // in the line logged after `make`
    };
    // Being static, the pointer can be used in the lambda below without a capture. It is a plain
    // function pointer because that is what the host-name source is set from.
    static std::string (*const other_host)() = [] { return std::string("elsewhere"); };
    const Change changes[] = {
        {"thread name", [] { logging::set_current_thread_name("renamed-now"); }, [] { logging::set_current_thread_name("tlh-kept"); },
         "[tname=renamed-now]: "},
        {"host name", [] { brellum::set_hostname_source(other_host); }, [] { brellum::set_hostname_source(nullptr); }, ": elsewhere: "},
        {"identity seam",
         [] { logging::set_record_identity_override(logging::RecordIdentity{1714979289.5, 4242, "Seamed"}); },
         [] { logging::set_record_identity_override(std::nullopt); }, "%[pid=4242][pname=Seamed]"},
    };
    for (const auto& change : changes) {
        TempDir tmp;
        auto handler = std::make_shared<brellum::TaskLogHandler>(tmp / "TaskLog.kept");
        auto& logger = logger_with("tlh.kept", handler);
        // A thread of its own keeps the renaming away from the test's thread. That thread, waiting
        // in join, also makes two live threads, without which the lines would carry no tname tag.
        std::thread([&] {
            logging::set_current_thread_name("tlh-kept");
            logger.info("before");
            logger.info("before again");  // from the kept line
            change.make();
            logger.info("after");
            change.undo();
            logger.info("undone");
        }).join();
        handler->close();
        const std::string text = read_file(tmp / "TaskLog.kept");
        // Cuts out the line up to its message. For a line at the very start of the file rfind
        // gives npos, and adding 1 wraps it to 0.
        const size_t after = text.find("after\n"), line_start = text.rfind('\n', after) + 1;
        ASSERT_NE(after, std::string::npos) << change.what;
        EXPECT_NE(text.substr(line_start, after - line_start).find(change.expected), std::string::npos) << change.what << ":\n" << text;
        const size_t undone = text.find("undone\n"), undone_start = text.rfind('\n', undone) + 1;
        EXPECT_EQ(text.substr(undone_start, undone - undone_start).find(change.expected), std::string::npos) << change.what << ":\n" << text;
    }
}

TEST(TaskLogHandler, TheHandlersLockHoldsBackOtherThreadsButNotItsHolder) {
    // Records of different threads may be written at once; the lock taken by `acquire` (as a
    // file switch takes it) still holds them back, and its holder logs without waiting for itself.
    TempDir tmp;
    auto file = tmp / "TaskLog.lock";
    auto h = std::make_shared<brellum::TaskLogHandler>(file);
    auto& logger = logger_with("tlh.lock", h);
    // Taken by this thread, so the next record shows that the holder can enter again, and the one
    // from the other thread has to wait.
    h->acquire();
    logger.info("by the holder");
    std::atomic<bool> written{false};
    std::thread other([&] {
        logger.info("by another thread");
        written = true;
    });
    // Gives the other thread time to reach the lock. If it starts late, the two checks below still
    // hold, so a slow machine cannot make them fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());
    // The file is read while the handler is still open: the holder's record is already there when
    // info returns.
    EXPECT_EQ(messages(read_file(file)), std::vector<std::string>{"by the holder"});
    // Has to come before the join, or this thread would wait for one that is itself waiting for
    // the lock.
    h->release();
    other.join();
    h->close();
    EXPECT_EQ(messages(read_file(file)), (std::vector<std::string>{"by the holder", "by another thread"}));
}

TEST(ScreenHandler, FollowsStandardOutputAndSwitchesColour) {
    auto first = std::make_shared<support::StringStream>("<first>");
    auto second = std::make_shared<support::StringStream>("<second>");
    logging::set_stdout_stream(first);
    // Built without a stream, the handler looks up standard output for each record, so "two" lands
    // in the second stream without the handler being told. A stream set explicitly ends this, and
    // setting null brings it back.
    auto screen = std::make_shared<brellum::ScreenHandler>();
    auto& logger = logger_with("screen.follow", screen);
    EXPECT_EQ(screen->text(), "< ScreenHandler - <first> >");
    logger.warning("one");
    logging::set_stdout_stream(second);
    logger.warning("two");
    auto own = std::make_shared<support::StringStream>("<own>");
    screen->set_stream(own);
    logger.warning("three");
    screen->set_stream(nullptr);
    screen->set_coloured(false);
    EXPECT_NE(dynamic_cast<brellum::ScreenFormatter*>(screen->formatter().get()), nullptr);
    logger.warning("four");
    // Gives up the replaced standard output before the checks; the two streams stay readable
    // through their own pointers.
    logging::set_stdout_stream(nullptr);
    const std::string yellow = "\x1b[33m", reset = "\x1b[0m\x1b[39m";
    EXPECT_TRUE(first->text().ends_with(": %SCREEN-WARNING: " + yellow + "one" + reset + "\n")) << first->text();
    EXPECT_TRUE(second->text().find(yellow + "two") != std::string::npos);
    // "four" shows two things at once: the handler follows standard output again, and without
    // colour the message has no escape codes.
    EXPECT_TRUE(second->text().ends_with(": %SCREEN-WARNING: four\n"));
    EXPECT_TRUE(own->text().find("three") != std::string::npos);
    // Holding the old formatter keeps its address from being reused, so the pointer comparison
    // below cannot match by chance.
    auto previous = screen->formatter();
    screen->set_coloured(true);
    screen->set_coloured(true);
    EXPECT_NE(screen->formatter(), previous);
    EXPECT_NE(dynamic_cast<brellum::ColouredScreenFormatter*>(screen->formatter().get()), nullptr);
}

TEST(ManagedHandlers, CreatedUnattachedAndClosedAtExitExceptStdout) {
    brellum::init();
    auto& managed = brellum::managed_handlers();
    EXPECT_EQ(managed.tasklog->logfile(), "");
    EXPECT_EQ(managed.tasklog->stream()->name(), "/dev/null");
    EXPECT_TRUE(managed.screen->coloured());
    EXPECT_EQ(managed.screen->stream(), logging::stdout_stream());
    EXPECT_EQ(logging::get_log_record_factory(), &brellum::brellum_record_factory);
    // Being managed does not mean being attached: no logger may hold either handler until someone
    // adds it.
    for (auto* l : logging::all_loggers())
        for (auto& h : l->handlers())
            EXPECT_TRUE(h != managed.tasklog && h != managed.screen) << l->name();
    brellum::closeManagedHandlers();
    EXPECT_EQ(managed.tasklog->stream(), nullptr);
    // The screen handler keeps its stream, because standard output belongs to the process and not
    // to the handler.
    EXPECT_EQ(managed.screen->stream(), logging::stdout_stream());
    // Closing again meets an already closed task log and stays quiet.
    EXPECT_NO_THROW(brellum::closeManagedHandlers());
    // The managed task log is shared by the process, so it is opened again without a file for
    // whatever runs after this test.
    managed.tasklog->changeFile(std::nullopt);
}

TEST(BrellumFork, ChildNumbersFromZeroUnderItsOwnPid) {
    brellum::TaskLogFormatter formatter;  // installs the record factory
    auto stream = std::make_shared<support::StringStream>();
    auto h = std::make_shared<logging::StreamHandler>(stream);
    auto& logger = logger_with("fork.numbers", h);
    // Two records move the parent's sequence forward, so the zero expected in the child cannot
    // simply be a counter that was never used.
    logger.info("parent");
    logger.info("parent");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child starts with a copy of the parent's counter and must still number from zero under
    // its new pid. It reports through its exit status and leaves by _exit, so that neither the
    // test framework nor exit handlers run a second time in the copy.
    if (pid == 0) {
        logging::RecordArgs args;
        args.name = "child";
        auto r = logging::get_log_record_factory()(args);
        auto& rec = static_cast<brellum::BrellumLogRecord&>(*r);
        ::_exit(rec.seqnum == 0 && rec.process == ::getpid() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    logging::RecordArgs args;
    args.name = "parent";
    auto r = logging::get_log_record_factory()(args);
    // The child's restart must not touch the parent, whose two records took at least the numbers 0
    // and 1.
    EXPECT_GE(static_cast<brellum::BrellumLogRecord&>(*r).seqnum, 2);
}
