/*
 * Pins down the exact text the formatters give for a record, and the pieces it is made from: line
 * splitting, application and message names, severities and tags. A test builds a TaskLogFormatter
 * first, which installs the record factory; make then asks that factory for a record, and the
 * casts to BrellumLogRecord depend on this order. FixedIdentity holds time, host, pid and process
 * name still so that whole lines can be compared. Numbers run per pid and start at zero for a new
 * one, so each test that sets an identity uses a pid of its own.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/level.hpp"
#include "support/alone_in_process.hpp"

namespace brellum = korvex::log::brellum;
namespace logging = runtime::logging;

namespace {

const std::string ESC = "\x1b";
// Clears all attributes first and then sets the default foreground colour; both sequences follow
// each coloured message.
const std::string RESET = ESC + "[0m" + ESC + "[39m";

// A plain function, since the host-name source is set from a function pointer.
std::string host1() { return "host1"; }

// Fixed clock, host, pid and process name; local time is UTC.
class FixedIdentity {
public:
    // The time value is 2024-05-06T07:08:09 in UTC plus half a second, which the timestamps drop.
    // A changed TZ is only certain to reach the local-time conversion after tzset.
    explicit FixedIdentity(long pid) {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        logging::set_record_identity_override(logging::RecordIdentity{1714979289.5, pid, "main"});
        brellum::set_hostname_source(&host1);
    }
    // Lifts the overrides even when a failed ASSERT leaves the test early, so that later tests see
    // the real identity again.
    ~FixedIdentity() {
        logging::set_record_identity_override(std::nullopt);
        brellum::set_hostname_source(nullptr);
    }
};

// Looks up the factory on each call, so a record has the type of whatever factory is installed at
// that moment. A null error means a record without a trace.
logging::LogRecordPtr make(std::string_view name, int level, std::string_view msg, std::exception_ptr error = nullptr) {
    logging::RecordArgs args;
    args.name = name;
    args.level = level;
    args.msg = msg;
    args.exc_info = std::move(error);
    return logging::get_log_record_factory()(args);
}

}  // namespace

TEST(BrellumLines, WorkedExampleByteForByte) {
    SKIP_UNLESS_ALONE_IN_PROCESS();
    brellum::TaskLogFormatter tasklog;
    brellum::ScreenFormatter screen;
    brellum::ColouredScreenFormatter coloured;
    FixedIdentity identity(4242);
    // Uses up the numbers 0 to 6 of this pid, so the first record below gets 7.
    for (int i = 0; i < 7; ++i) brellum::next_sequence_number(4242);

    auto hello = make("__main__", logging::INFO, "hello");
    EXPECT_EQ(tasklog.format(*hello), "7: host1: 2024-05-06T07:08:09: %SCRIPT-6-INFO: %[pid=4242][pname=main]: hello");
    EXPECT_EQ(screen.format(*hello), "2024-05-06T07:08:09: %SCRIPT-INFO: hello");

    // The record takes 8 when it is made and its second line draws 9 when it is formatted. Both
    // part tags quote 8, the number of the record.
    auto two = make("__main__", logging::INFO, "first\nsecond");
    EXPECT_EQ(tasklog.format(*two),
              "8: host1: 2024-05-06T07:08:09: %SCRIPT-6-INFO: %[pid=4242][pname=main][part=8.1/2]: first\n"
              "9: host1: 2024-05-06T07:08:09: %SCRIPT-6-INFO: %[pid=4242][pname=main][part=8.2/2]: second");
    // The screen format has neither number nor tags, but its prefix is still repeated on each
    // line.
    EXPECT_EQ(screen.format(*two), "2024-05-06T07:08:09: %SCRIPT-INFO: first\n2024-05-06T07:08:09: %SCRIPT-INFO: second");
    // The part tag goes to the parts only; the record's own tags are the same after formatting as
    // before.
    EXPECT_EQ(static_cast<brellum::BrellumLogRecord&>(*two).tags.text(), "%[pid=4242][pname=main]: ");

    auto warn = make("__main__", logging::WARNING, "hello");
    // The number is 10 and not 9, because the two-line record above used two.
    EXPECT_EQ(static_cast<brellum::BrellumLogRecord&>(*warn).seqnum, 10);
    // The colour surrounds the message alone; the time and the name in front of it stay plain.
    EXPECT_EQ(coloured.format(*warn), "2024-05-06T07:08:09: %SCRIPT-WARNING: " + ESC + "[33mhello" + RESET);
    // Without colour attributes an INFO record is the same plain and coloured.
    EXPECT_EQ(brellum::ColouredTaskLogFormatter().format(*hello), tasklog.format(*hello));
}

TEST(BrellumLines, ExceptionStackAndLineEnds) {
    SKIP_UNLESS_ALONE_IN_PROCESS();
    brellum::TaskLogFormatter tasklog;
    FixedIdentity identity(4343);
    std::exception_ptr err;
    try {
        throw runtime::KeyError("'k'");
    } catch (...) {
        err = std::current_exception();
    }
    // The stretch that the three lines below have in common: the number goes in front of it and
    // the part tag behind.
    const std::string head = ": host1: 2024-05-06T07:08:09: %SCRIPT-3-ERROR: %[pid=4343][pname=main]";
    // Message, trace heading and error text make three lines, so a one-line message is numbered in
    // three parts. A fresh pid lets them run from 0 to 2.
    auto failed = make("__main__", logging::ERROR, "failed", err);
    EXPECT_EQ(tasklog.format(*failed),
              "0" + head + "[part=0.1/3]: failed\n"
              "1" + head + "[part=0.2/3]: Traceback (most recent call last):\n"
              "2" + head + "[part=0.3/3]: KeyError: 'k'");
    auto ends = make("__main__", logging::ERROR, "done\n", err);  // no second LF before the trace
    // Without arguments this formatter gives the message and its trace alone, with no prefix and
    // no splitting into parts.
    EXPECT_EQ(brellum::BrellumLogFormatter().format(*ends), "done\nTraceback (most recent call last):\nKeyError: 'k'");
    // An empty message still gets its line feed before the trace, so the text opens with an empty
    // line.
    auto empty = make("__main__", logging::ERROR, "", err);
    EXPECT_EQ(brellum::BrellumLogFormatter().format(*empty), "\nTraceback (most recent call last):\nKeyError: 'k'");
    auto single = make("__main__", logging::ERROR, "one line\n");  // one line: kept with its break
    EXPECT_EQ(brellum::BrellumLogFormatter().format(*single), "one line\n");
    // The stack text comes last, after the trace, on a line of its own.
    auto stacked = make("__main__", logging::ERROR, "s", err);
    stacked->stack_info = "Stack (most recent call last):";
    EXPECT_EQ(brellum::BrellumLogFormatter().format(*stacked),
              "s\nTraceback (most recent call last):\nKeyError: 'k'\nStack (most recent call last):");
    // A plain record cannot be split into parts.
    logging::RecordArgs args;
    args.name = "x";
    // Made directly and not by the factory, so it is of the base type and lacks the number and
    // tags that the parts need.
    logging::LogRecord plain(args);
    EXPECT_THROW(tasklog.format(plain), runtime::TypeError);
}

TEST(BrellumLines, TaskLogLinesAreTheFormatsSubstitution) {
    // The task-log formatter writes its lines field by field; they must be exactly what its format
    // substitutes, for every shape of record.
    brellum::TaskLogFormatter tasklog;
    // Serves as the reference: the same format strings, filled in by the general formatter.
    brellum::BrellumLogFormatter by_format(brellum::TASKLOG_MESSAGE_FORMAT, brellum::TIMESTAMP_FORMAT);
    FixedIdentity identity(4747);
    struct Case {
        const char* name;
        int level;
        const char* msg;
        bool error;
        bool extra_tag;
    };
    // The shapes differ in what sets the line apart: name rules, several lines, a trace, an added
    // tag, and an added tag together with parts split at CR LF.
    const Case cases[] = {
        {"__main__", logging::INFO, "plain", false, false},
        {"korvex.log.tcl.proc.step", logging::DEBUG, "tcl names", false, false},
        {"korvex.utils.utils", logging::ERROR, "two\nlines", false, false},
        {"x", logging::WARNING, "failed", true, false},
        {"x", logging::INFO, "tagged", false, true},
        {"x", logging::INFO, "tagged\r\nparts", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        auto error = c.error ? std::make_exception_ptr(runtime::KeyError("'k'")) : nullptr;
        auto r = make(c.name, c.level, c.msg, error);
        // Has to be set before the first formatting, since the parts are built then and are not
        // built again.
        if (c.extra_tag) static_cast<brellum::BrellumLogRecord&>(*r).tags.set("step", 3);
        // Parts are built once per record: both formatters see the same numbers.
        std::string want = by_format.format(*r);
        EXPECT_EQ(tasklog.format(*r), want);
    }
}

TEST(BrellumRecord, PartsAreBuiltOnceAndShared) {
    brellum::TaskLogFormatter tasklog;
    FixedIdentity identity(4444);
    // The empty middle line counts as a part of its own, so this gives three parts numbered 0, 1
    // and 2.
    auto r = make("korvex.utils.utils", logging::INFO, "a\n\nb");
    auto& record = static_cast<brellum::BrellumLogRecord&>(*r);
    std::string first = tasklog.format(record);
    std::string again = tasklog.format(record);
    EXPECT_EQ(first, again);
    // Stops here on null, since the checks below dereference the parts.
    ASSERT_NE(record.parts(), nullptr);
    ASSERT_EQ(record.parts()->size(), 3u);
    EXPECT_EQ((*record.parts())[1]->message, "");
    EXPECT_EQ((*record.parts())[2]->seqnum, 2);
    // The tag belongs to the parts; were it set on the record itself, a later formatting would
    // carry it along.
    EXPECT_EQ(record.tags.find("part"), nullptr);
    // Three lines took 0 to 2, so 3 is next. Parts built a second time would have drawn further
    // numbers and raised this.
    EXPECT_EQ(brellum::next_sequence_number(4444), 3);  // the second formatting drew nothing
    auto n = make("korvex.utils.utils", logging::INFO, "x");
    EXPECT_EQ(static_cast<brellum::BrellumLogRecord&>(*n).brellum_appname, "UTILS");
}

TEST(BrellumRecord, LineSplitting) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A boundary ends a line and does not open a new one: "one\n" is one line, and "a\n\n" is "a"
    // and an empty line. CR LF counts as one boundary. Bytes that only start like a multi-byte
    // separator, even when cut off at the end of the text, stay in the line. The control-character
    // case is written as several literals because a hex escape would otherwise swallow the letter
    // that follows.
    const Case cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb\vc\fd", {"a", "b", "c", "d"}},
        {"a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
        {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
        {"a\n\n", {"a", ""}},
        {"a\t b", {"a\t b"}},
        // Longer texts, boundaries at either end and inside a word, and characters that only
        // begin like NEL, LS and PS.
        {"no boundary in this longer text", {"no boundary in this longer text"}},
        {"seventeen chars!\nx", {"seventeen chars!", "x"}},
        {"a boundary past the first sixteen\vand more text after it", {"a boundary past the first sixteen", "and more text after it"}},
        {"\u2029seventeen chars!", {"", "seventeen chars!"}},
        {"prices \u00a3 and \u20ac, \u00e2 too", {"prices \u00a3 and \u20ac, \u00e2 too"}},
        {"cut at the end \xc2", {"cut at the end \xc2"}},
        {"cut at the end \xe2\x80", {"cut at the end \xe2\x80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = brellum::split_lines(c.text);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines);
        // The quick test answers whether splitting changes the text at all.
        bool changed = !c.text.empty() && !(c.lines.size() == 1 && c.lines[0] == c.text);
        EXPECT_EQ(brellum::has_line_boundary(c.text), changed);
    }
}

TEST(BrellumRecord, NamesAndSeverities) {
    SKIP_UNLESS_ALONE_IN_PROCESS();
    struct Case {
        const char* logger;
        const char* levelname;
        const char* appname;
        const char* msgname;
        int sev;
    };
    // A name below "korvex.log.tcl." is the special case: the application is TCL and the message
    // name is the next component in upper case, even when that is empty. Otherwise the message
    // name is the level name as it stands. Severity needs the whole name in matching case, so
    // "EMERG", "ERRORS" and "info" fall back to 6 like any unknown level.
    const Case cases[] = {
        {"__main__", "INFO", "SCRIPT", "INFO", 6},
        {"korvex.stavrel.testscript.common", "DEBUG", "SCRIPT", "DEBUG", 7},
        {"korvex.log.tcl.dev1.x", "INFO", "TCL", "DEV1", 6},
        {"korvex.log.tcl.", "INFO", "TCL", "", 6},
        {"korvex.utils.utils", "WARNING", "UTILS", "WARNING", 4},
        {"korvex", "ERROR", "KORVEX", "ERROR", 3},
        {"brellum_shared.lib.x", "CRITICAL", "LIB", "CRITICAL", 2},
        {"regression.bgp.checks", "INFO", "BGP", "INFO", 6},
        {"qex_shared.a", "INFO", "A", "INFO", 6},
        {"root", "INFO", "ROOT", "INFO", 6},
        {"mytool", "INFO", "MYTOOL", "INFO", 6},
        {"", "INFO", "", "INFO", 6},
        {"a..b", "NOTICE", "A", "NOTICE", 5},
        {"custom", "TRACE", "CUSTOM", "TRACE", 6},
        {"custom", "Level 25", "CUSTOM", "Level 25", 6},
        // Every severity name, and names that only begin like one.
        {"x", "EMERGENCY", "X", "EMERGENCY", 0},
        {"x", "ALERT", "X", "ALERT", 1},
        {"x", "EMERG", "X", "EMERG", 6},
        {"x", "ERRORS", "X", "ERRORS", 6},
        {"x", "info", "X", "info", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logger);
        EXPECT_EQ(brellum::application_name(c.logger), c.appname);
        EXPECT_EQ(brellum::message_name(c.logger, c.levelname), c.msgname);
        EXPECT_EQ(brellum::severity(c.levelname), c.sev);
    }
    // A custom level through the whole record: its own name, severity 6.
    brellum::TaskLogFormatter tasklog;
    FixedIdentity identity(4545);
    // Must be registered before the record is made; the name remains known for the rest of the
    // process.
    logging::add_level_name(15, "TRACE");
    auto r = make("custom", 15, "m");
    EXPECT_EQ(tasklog.format(*r), "0: host1: 2024-05-06T07:08:09: %CUSTOM-6-TRACE: %[pid=4545][pname=main]: m");
}

TEST(BrellumRecord, TagsAndThreadTags) {
    SKIP_UNLESS_ALONE_IN_PROCESS();
    // With no tags the text is empty, without even the leading "%" and the closing ": ".
    EXPECT_EQ(brellum::BrellumLogTags().text(), "");
    EXPECT_EQ((brellum::BrellumLogTags{{"pid", 4242}, {"pname", "main"}}).text(), "%[pid=4242][pname=main]: ");
    brellum::TaskLogFormatter tasklog;
    FixedIdentity identity(4646);
    auto alone = make("x", logging::INFO, "m");
    // Only pid and pname, since no second thread is alive when the record is made.
    EXPECT_EQ(static_cast<brellum::BrellumLogRecord&>(*alone).tags.size(), 2u);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Keeps a second thread alive until the record below exists. The predicate is checked under
    // the lock, so neither a spurious wake-up nor a notification sent before the wait begins can
    // upset it.
    std::thread waiting([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    // The tags are settled when the record is made: their text is read only after the other thread
    // has been joined, and the thread tags are still expected.
    auto busy = make("x", logging::INFO, "m");
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    waiting.join();
    auto text = static_cast<brellum::BrellumLogRecord&>(*busy).tags.text();
    // Names the calling thread, which made the record, and not the waiting one. The order is
    // fixed: process tags first, then thread tags.
    std::string want = "%[pid=4646][pname=main][tid=" + std::to_string(logging::current_thread_id()) + "][tname=" +
                       logging::current_thread_name() + "]: ";
    EXPECT_EQ(text, want);
}
