/*
 * Logs through loggers found by name and compares what handlers, streams and stderr receive. A
 * record passes the level check of the logger it was made on, then goes to that logger's handlers
 * and on to its ancestors' until propagation is off. Loggers and the record factory outlive a
 * test, so the tests use separate name prefixes, turn propagation off where outside handlers would
 * matter, and put the factory back. The last two tests guard what a thread keeps between records:
 * the record itself and its handler lists.
 */
#include <gtest/gtest.h>

#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"

namespace logging = runtime::logging;
using support::CapturingHandler;

namespace {

// The logger and the caller share the handler, so a test can read its lines after logging.
std::shared_ptr<CapturingHandler> attach(logging::Logger& logger, int level = logging::NOTSET) {
    auto h = std::make_shared<CapturingHandler>(level);
    logger.add_handler(h);
    return h;
}

}  // namespace

TEST(LoggerTree, LevelsInheritThroughNotset) {
    auto& parent = logging::get_logger("lt.inherit");
    auto& child = logging::get_logger("lt.inherit.a.b");  // no logger "lt.inherit.a" in between
    // The child has no level of its own, so it takes ERROR from its nearest ancestor that has one.
    parent.set_level(logging::ERROR);
    EXPECT_EQ(child.parent(), &parent);
    EXPECT_EQ(child.effective_level(), logging::ERROR);
    EXPECT_FALSE(child.is_enabled_for(logging::WARNING));
    // A logger created later in between becomes the nearer ancestor.
    auto& middle = logging::get_logger("lt.inherit.a");
    middle.set_level(logging::DEBUG);
    EXPECT_EQ(child.parent(), &middle);
    EXPECT_TRUE(child.is_enabled_for(logging::DEBUG));
    // Putting a logger in between relinks the tree but keeps the existing objects, so references
    // handed out earlier stay valid.
    EXPECT_EQ(&logging::get_logger("lt.inherit.a.b"), &child);
    EXPECT_EQ(&logging::get_logger("root"), &logging::get_logger(""));
    // Holds only as long as no earlier test in the process changes the root logger's level.
    EXPECT_EQ(logging::get_logger().level(), logging::WARNING);
}

TEST(LoggerTree, PropagationStopsWherePropagateIsOff) {
    auto& top = logging::get_logger("lt.prop");
    auto& mid = logging::get_logger("lt.prop.mid");
    auto& leaf = logging::get_logger("lt.prop.mid.leaf");
    top.set_level(logging::DEBUG);
    auto at_top = attach(top);
    auto at_mid = attach(mid);
    leaf.info("one");
    // The walk upward ends after mid's own handlers: "two" still reaches at_mid but no longer
    // at_top.
    mid.set_propagate(false);
    leaf.info("two");
    EXPECT_EQ(at_mid->lines(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(at_top->lines(), (std::vector<std::string>{"one"}));
    // Disabling beats the level: even a critical record is dropped, and the count at mid stays 2.
    leaf.set_disabled(true);
    leaf.critical("three");
    EXPECT_EQ(at_mid->lines().size(), 2u);
}

TEST(LoggerTree, LastResortTakesWarningAndAboveWhenNoHandlerIsMet) {
    struct Case {
        int level;
        bool with_handler;
        std::exception_ptr error;
        std::string want;
    };
    std::exception_ptr err;
    try {
        throw runtime::KeyError("'x'");
    } catch (...) {
        err = std::current_exception();
    }
    const Case cases[] = {
        {logging::INFO, false, nullptr, ""},
        {logging::WARNING, false, nullptr, "bare\n"},
        {logging::ERROR, false, err, "bare\nTraceback (most recent call last):\nKeyError: 'x'\n"},
        // A handler whose level filters the record still counts as met.
        {logging::ERROR, true, nullptr, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // Each case gets a fresh logger, "lt.resort.0" to "lt.resort.3", so that a handler
        // attached for one case cannot count for another.
        auto& logger = logging::get_logger("lt.resort." + std::to_string(n++));
        // Otherwise a handler on an ancestor could be met, and the last resort would not be used.
        logger.set_propagate(false);
        logger.set_level(logging::DEBUG);
        if (c.with_handler) attach(logger, logging::CRITICAL);
        // Lives for one case, so its text holds that case's output alone.
        support::StderrCapture stderr_capture;
        logger.log(c.level, "bare", c.error);
        EXPECT_EQ(stderr_capture.text(), c.want);
    }
}

TEST(LoggerTree, HandlerErrorsAreReportedNotThrown) {
    auto& logger = logging::get_logger("lt.failing");
    logger.set_propagate(false);
    // Added ahead of the capturing handler, so the line captured by the second one shows that the
    // walk goes on after a failure.
    logger.add_handler(std::make_shared<support::FailingHandler>());
    auto after = attach(logger);
    support::StderrCapture stderr_capture;
    EXPECT_NO_THROW(logger.error("boom"));
    EXPECT_NE(stderr_capture.text().find("--- Logging error ---"), std::string::npos);
    EXPECT_EQ(after->lines(), (std::vector<std::string>{"boom"}));
}

TEST(LoggerTree, ExtraAttributesReachTheFormat) {
    auto& logger = logging::get_logger("lt.extra");
    logger.set_propagate(false);
    auto h = attach(logger);
    h->set_formatter(std::make_shared<logging::Formatter>("%(colour)s|%(message)s"));
    runtime::Map extra;
    extra.set("colour", "red");
    // The null pointer means no exception. Keys of extra become record attributes, which the
    // format reads like built-in fields.
    logger.log(logging::WARNING, "m", nullptr, extra);
    EXPECT_EQ(h->lines(), (std::vector<std::string>{"red|m"}));
}

TEST(LoggerTree, CustomRecordFactoryIsUsedByEveryLogger) {
    // The inherited constructors let the factory build it straight from RecordArgs. The override
    // replaces the content of out, so the tag stands in front of the plain msg.
    struct Tagged : logging::LogRecord {
        using LogRecord::LogRecord;
        void get_message_to(std::string& out) const override { out = "tagged " + msg; }
    };
    auto previous = logging::get_log_record_factory();
    logging::set_log_record_factory([](const logging::RecordArgs& a) -> logging::LogRecordPtr {
        return std::make_unique<Tagged>(a);
    });
    auto& logger = logging::get_logger("lt.factory");
    logger.set_propagate(false);
    auto h = attach(logger);
    logger.warning("m");
    // Restored before the second call, which shows that the factory is looked up for each record
    // and not kept by the logger or the handler.
    logging::set_log_record_factory(previous);
    logger.warning("m");
    EXPECT_EQ(h->lines(), (std::vector<std::string>{"tagged m", "m"}));
}

TEST(LoggerTree, RecordsOfOneThreadShareNothing) {
    // A thread's records are rebuilt in place: nothing of one call may reach the next, and a
    // record logged while another is being written (here by its stream) leaves that one whole.
    struct NestingStream : support::StringStream {
        logging::Logger* logger = nullptr;
        void write(std::string_view text) override {
            // Matches the outer record's text alone. The inner text starts with "INFO|inner", so
            // the nested write does not log again. The inner line is written first and the outer
            // one after it, which gives the order expected below.
            if (logger && text.starts_with("INFO|outer")) logger->info("inner");
            StringStream::write(text);
        }
    };
    // Records how many extra attributes each record carries when it arrives.
    struct BagSizes : logging::Handler {
        std::vector<size_t> sizes;
        void emit(logging::LogRecord& record) override { sizes.push_back(record.attributes.size()); }
    };
    auto& logger = logging::get_logger("lt.rebuilt");
    logger.set_propagate(false);
    logger.set_level(logging::DEBUG);
    auto stream = std::make_shared<NestingStream>();
    stream->logger = &logger;
    auto written = std::make_shared<logging::StreamHandler>(stream);
    written->set_formatter(std::make_shared<logging::Formatter>("%(levelname)s|%(message)s"));
    auto bags = std::make_shared<BagSizes>();
    logger.add_handler(written);
    logger.add_handler(bags);
    runtime::Map extra;
    extra.set("colour", "red");
    logger.log(logging::WARNING, "first", std::make_exception_ptr(runtime::ValueError("bad")), extra);
    logger.info("second");
    logger.info("outer");
    EXPECT_EQ(stream->text(),
              "WARNING|first\nTraceback (most recent call last):\nValueError: bad\nINFO|second\nINFO|inner\nINFO|outer\n");
    // In order of arrival: "first" with its colour, then "second", "inner" and "outer" with none.
    // An attribute left over from "first" in the reused record would turn a 0 into a 1.
    EXPECT_EQ(bags->sizes, (std::vector<size_t>{1, 0, 0, 0}));
}

TEST(LoggerTree, HandlerChangesAreSeenByTheNextRecord) {
    // A thread reuses its last record's handler lists: every change must still reach its next
    // record, also one made by a handler while it handles a record.
    struct Swapping : CapturingHandler {
        logging::Logger* logger = nullptr;
        std::shared_ptr<logging::Handler> next;
        void emit(logging::LogRecord& record) override {
            CapturingHandler::emit(record);
            if (!next) return;
            logger->remove_handler(this);
            // Moving next hands over this handler's reference, which the expiry check at the end
            // relies on. The handler is already off the logger here but still inside emit; the
            // test's own pointer keeps it alive.
            logger->add_handler(std::move(next));
            logger->info("inner");
        }
    };
    auto& top = logging::get_logger("lt.kept");
    auto& leaf = logging::get_logger("lt.kept.a.leaf");
    top.set_level(logging::DEBUG);
    top.set_propagate(false);
    auto at_top = attach(top);
    leaf.info("one");
    // Created after leaf has already logged, so handler lists kept from "one" would miss it.
    auto& middle = logging::get_logger("lt.kept.a");  // a new nearer ancestor with a handler
    auto swapping = std::make_shared<Swapping>();
    auto after = std::make_shared<CapturingHandler>();
    swapping->logger = &middle;
    swapping->next = after;
    middle.add_handler(swapping);
    leaf.info("two");
    leaf.info("three");
    middle.set_propagate(false);
    leaf.info("four");
    // "inner" is logged while middle is still handling "two", so it climbs to the top first. "two"
    // does not reach the newly added handler, because its walk began before the swap.
    EXPECT_EQ(at_top->lines(), (std::vector<std::string>{"one", "inner", "two", "three"}));
    EXPECT_EQ(swapping->lines(), (std::vector<std::string>{"two"}));
    EXPECT_EQ(after->lines(), (std::vector<std::string>{"inner", "three", "four"}));
    // The thread that removed a handler holds no reference to it afterwards.
    std::weak_ptr<logging::Handler> removed = after;
    middle.remove_handler(after.get());
    // The test's own reference has to go as well; after that, one kept in this thread's handler
    // lists would be enough to stop the expiry.
    after.reset();
    EXPECT_TRUE(removed.expired());
}
