// The task-log handler's encoding and the text read by concatenateLog.
#include <gtest/gtest.h>

#include <filesystem>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brellum = korvex::log::brellum;
namespace logging = runtime::logging;

namespace {

using support::read_file;

// Makes the handler the only one of a named logger. The logger outlives each case, so handlers of
// an earlier case must be cleared, and propagation is turned off to keep records from the handlers
// of parent loggers.
logging::Logger& only(std::shared_ptr<logging::Handler> handler) {
    auto& l = logging::get_logger("korvex.encoding");
    l.set_propagate(false);
    l.set_level(logging::DEBUG);
    l.clear_handlers();
    l.add_handler(std::move(handler));
    return l;
}

}  // namespace

TEST(TaskLogEncoding, RecordsAreWrittenInTheHandlersEncoding) {
    struct Case {
        std::optional<std::string> encoding;
        std::string message;  // UTF-8
        std::string written;  // bytes at the end of the file; empty: the record is refused
        const char* error;    // on the standard error stream when refused (positions count in the line)
    };
    // The written bytes are compared with the end of the file only, since a line carries more in
    // front of the message. That is also why the expected errors stop before the position number.
    const Case cases[] = {
        {std::nullopt, "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac\n", nullptr},
        {"utf-8", "caf\xc3\xa9", "caf\xc3\xa9\n", nullptr},
        {"latin-1", "caf\xc3\xa9", "caf\xe9\n", nullptr},
        {"ISO-8859-1", "\xc3\xbc", "\xfc\n", nullptr},
        {"cp1252", "\xe2\x82\xac", "\x80\n", nullptr},
        {"latin-1", "price \xe2\x82\xac", "", "'latin-1' codec can't encode character '\\u20ac' in position "},
        {"ascii", "caf\xc3\xa9", "", "'ascii' codec can't encode character '\\xe9' in position "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding.value_or("<default>") + " " + c.message);
        support::TempDir tmp;
        auto h = std::make_shared<brellum::TaskLogHandler>(tmp / "TaskLog.main", "a", c.encoding);
        auto& log = only(h);
        // A record that cannot be encoded does not throw out of log.info; it is reported on the
        // standard error stream, which is captured from here on.
        support::StderrCapture err;
        log.info(c.message);
        h->changeFile(tmp / "TaskLog.next");  // a reopen keeps the encoding
        log.info(c.message);
        h->close();
        for (const char* file : {"TaskLog.main", "TaskLog.next"}) {
            std::string text = read_file(tmp / file);
            if (c.written.empty()) {
                // A refused record leaves nothing behind, not even the start of its line, so the
                // file stays empty.
                EXPECT_EQ(text, "");
                EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
            } else {
                EXPECT_TRUE(text.ends_with(c.written)) << text;
                EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
            }
        }
    }
    support::TempDir tmp;
    try {
        // An unknown encoding fails in the constructor, before any record could be lost to it.
        brellum::TaskLogHandler h(tmp / "TaskLog.main", "a", "no-such-codec");
        FAIL() << "an unknown encoding was accepted";
    } catch (const runtime::LookupError& e) {
        EXPECT_STREQ(e.what(), "unknown encoding: no-such-codec");
    }
}

TEST(TaskLogEncoding, ConcatenateLogReadsUtf8TextWithUniversalNewlines) {
    // After 65535 bytes of x, a CR is the last byte of the first 64 KiB and its LF the first of
    // the next. Handling each chunk alone would write two newlines; in the same way a split é
    // would look like invalid UTF-8.
    const std::string x(64 * 1024 - 1, 'x');  // puts the next two bytes across the read chunk's end
    struct Case {
        const char* name;
        std::optional<std::string> encoding;
        std::string file;      // bytes of the appended file
        std::string appended;  // bytes the task log gains
    };
    // CR LF, a lone CR and LF each become one LF. A last line without an end stays without one,
    // while a CR as the very last byte still becomes a newline.
    const Case cases[] = {
        {"line ends", std::nullopt, "a\r\nb\rc\nd", "a\nb\nc\nd"},
        {"re-encoded", "latin-1", "caf\xc3\xa9\r\n", "caf\xe9\n"},
        {"CR LF across chunks", std::nullopt, x + "\r\ny", x + "\ny"},
        {"character across chunks", std::nullopt, x + "\xc3\xa9z", x + "\xc3\xa9z"},
        {"CR at the very end", std::nullopt, "end\r", "end\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir tmp;
        auto h = std::make_shared<brellum::TaskLogHandler>(tmp / "TaskLog.main", "a", c.encoding);
        auto child = tmp.write("child.log", c.file);
        h->concatenateLog(child);
        h->close();
        EXPECT_EQ(read_file(tmp / "TaskLog.main"), c.appended);
        // The appended file is removed once its text is in the task log.
        EXPECT_FALSE(std::filesystem::exists(child));
    }
    support::TempDir tmp;
    auto h = std::make_shared<brellum::TaskLogHandler>(tmp / "TaskLog.main");
    // The bytes o, k and newline take positions 0 to 2, so the bad byte is at 3.
    auto bad = tmp.write("bad.log", "ok\n\xff\n");
    try {
        h->concatenateLog(bad);
        FAIL() << "invalid UTF-8 was copied";
    } catch (const runtime::DecodeError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte");
    }
    // After a failed decode the source file must remain, or its text would be lost.
    EXPECT_TRUE(std::filesystem::exists(bad));
    h->close();
}
