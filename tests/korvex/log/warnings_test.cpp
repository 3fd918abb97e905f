/*
 * Checks how runtime warnings become log lines and how the filter list decides which of them get
 * through. Filters and the display hook belong to the whole process, so the fixture saves both,
 * adds a capturing handler to the warnings logger and puts the saved state back afterwards. Most
 * tests set filters, install the hook with enable_warnings_to_log, raise warnings through
 * warn_explicit and read the handler's lines; the text test calls log_warning directly. The three
 * aliases only give the tests separate group names over the same fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "korvex/log/warnings.hpp"
#include "runtime/error.hpp"
#include "support/log_capture.hpp"

namespace rw = runtime::warnings;
namespace kw = korvex::log::warnings;

namespace {

// Restores the process-wide warning state after each test.
class WarningsState : public ::testing::Test {
protected:
    // The saved values must be read before the test body changes them, or TearDown would restore
    // the test's own state.
    void SetUp() override {
        saved_filters_ = rw::filters();
        saved_hook_ = rw::showwarning();
        handler_ = std::make_shared<support::CapturingHandler>();
        kw::logger().add_handler(handler_);
        // Keeps the lines with this logger's handlers, which fits the tests that expect nothing on
        // stderr.
        kw::logger().set_propagate(false);
    }
    void TearDown() override {
        rw::set_filters(saved_filters_);
        rw::set_showwarning(saved_hook_);
        kw::logger().remove_handler(handler_.get());
    }
    std::shared_ptr<support::CapturingHandler> handler_;

private:
    std::vector<rw::Filter> saved_filters_;
    rw::ShowWarning saved_hook_ = nullptr;
};

// Fails on each write, which shows that log_warning drops an I/O error of its stream and still
// writes the log line.
class BrokenStream : public runtime::logging::Stream {
public:
    void write(std::string_view) override { throw runtime::OSError("[Errno 5] Input/output error"); }
    std::string name() const override { return "<broken>"; }
};

}  // namespace

using LogWarning = WarningsState;
using DeprecationFilters = WarningsState;
using WarningsThreads = WarningsState;

TEST_F(LogWarning, TextWithAndWithoutSourceLine) {
    auto dir = std::filesystem::temp_directory_path() / ("kw_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto source = (dir / "src.txt").string();
    std::ofstream(source) << "first\n  \tcall(x)  \nthird\n";
    struct Case {
        std::string filename;
        int lineno;
        std::optional<std::string> line;
        std::string want;
    };
    // The wanted text is file and line, then category and message, then the source line stripped
    // and indented by two blanks. A given line of nothing but blanks still leaves its indent as a
    // third line, while a given empty one leaves no third line at all.
    const Case cases[] = {
        {"a/b", 12, std::nullopt, "a/b:12:\nW: m\n"},
        {"a/b", 12, "   spaced line \t", "a/b:12:\nW: m\n  spaced line\n"},
        // The runtime's whitespace: NBSP, em space, ideographic space, separators, NEL.
        {"a/b", 12, "\u00a0\u2003call(x)\u3000\x1c\u0085", "a/b:12:\nW: m\n  call(x)\n"},
        {"a/b", 12, "\u00a0 ", "a/b:12:\nW: m\n  \n"},
        {"a/b", 12, "\u200bx\u200b", "a/b:12:\nW: m\n  \u200bx\u200b\n"},  // zero width: not blank
        {source, 2, "", source + ":2:\nW: m\n"},                 // given empty: cache not read
        {source, 2, std::nullopt, source + ":2:\nW: m\n  call(x)\n"},  // read from the file
    };
    static const rw::Category W("W", &rw::Warning());
    support::StderrCapture stderr_capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // A null stream sends the text to the logger, where the handler picks it up.
        kw::log_warning("m", W, c.filename, c.lineno, nullptr, c.line);
        EXPECT_EQ(handler_->lines().back(), c.want);
    }
    EXPECT_EQ(stderr_capture.text(), "");
    // A given stream gets the same text; an I/O error of it is ignored.
    support::StringStream out;
    kw::log_warning("m", W, "a/b", 12, &out);
    EXPECT_EQ(out.text(), "a/b:12:\nW: m\n");
    BrokenStream broken;
    // The message changes from "m" to "n", so the last captured line must come from this call and
    // not from an earlier one.
    EXPECT_NO_THROW(kw::log_warning("n", W, "a/b", 12, &broken));
    EXPECT_EQ(handler_->lines().back(), "a/b:12:\nW: n\n");
    std::filesystem::remove_all(dir);
}

TEST_F(LogWarning, EnablingTwiceKeepsTheHookInstalled) {
    kw::enable_warnings_to_log();
    EXPECT_EQ(kw::_oldshowwarning(), &rw::default_showwarning);
    kw::enable_warnings_to_log();
    EXPECT_EQ(rw::showwarning(), &kw::log_warning);
    // The second call saves the hook it finds, which is log_warning itself, so after two calls the
    // default hook is no longer held here. A warning still has to give its line and leave stderr
    // empty.
    EXPECT_EQ(kw::_oldshowwarning(), &kw::log_warning);
    rw::simplefilter("always");
    support::StderrCapture stderr_capture;
    rw::warn_explicit("old api", rw::UserWarning(), "x.cpp", 3, "korvex.x");
    EXPECT_EQ(handler_->lines().back(), "x.cpp:3:\nUserWarning: old api\n");
    EXPECT_EQ(stderr_capture.text(), "");
}

TEST_F(DeprecationFilters, OneFilterAtTheFrontAndAnchoredModules) {
    // The RuntimeWarning filter stands here twice. Enabling drops the repeat and puts one filter
    // in front, and enabling again adds nothing: 4 - 1 + 1 = 4.
    rw::set_filters({{"ignore", "", &rw::UserWarning(), "", 0},
                     {"error", "", &rw::RuntimeWarning(), "", 0},
                     {"once", "", &rw::Warning(), "", 0},
                     {"error", "", &rw::RuntimeWarning(), "", 0}});
    kw::enable_deprecation_warnings();
    kw::enable_deprecation_warnings();
    auto list = rw::filters();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (rw::Filter{"always", "", &rw::DeprecationWarning(), "korvex\\..*|__main__", 0}));
    EXPECT_EQ(list[1].action, "ignore");
    EXPECT_EQ(list[2], (rw::Filter{"error", "", &rw::RuntimeWarning(), "", 0}));
    EXPECT_EQ(list[3].action, "once");

    kw::enable_warnings_to_log();
    struct Case {
        const char* module;
        bool shown;
    };
    // The pattern is matched from the start of the module name and wants a dot after korvex. So
    // "korvexx" and plain "korvex" miss it, and "other.korvex.x" does not begin with it.
    const Case cases[] = {{"korvex.x", true}, {"korvex.log.y", true}, {"__main__", true},
                          {"korvexx", false}, {"other.korvex.x", false}, {"korvex", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        // The handler keeps the lines of earlier cases, so only the growth is compared.
        size_t before = handler_->lines().size();
        // "always": twice from one place is shown twice; otherwise "once" shows it once at most.
        rw::warn_explicit(std::string("dep in ") + c.module, rw::DeprecationWarning(), "f.cpp", 1, c.module);
        rw::warn_explicit(std::string("dep in ") + c.module, rw::DeprecationWarning(), "f.cpp", 1, c.module);
        // A module that misses the front filter falls through to "once", since a
        // DeprecationWarning is neither a UserWarning nor a RuntimeWarning. The text holds the
        // module name, so each such case has a first time of its own and adds 1 line.
        EXPECT_EQ(handler_->lines().size() - before, c.shown ? 2u : 1u);
    }
    // The lone bracket is no valid pattern; the call must throw and leave the list as it was.
    EXPECT_THROW(kw::enable_deprecation_warnings("("), runtime::ValueError);
    EXPECT_EQ(rw::filters().size(), 4u);
}

TEST_F(DeprecationFilters, ActionsAndCategoryMatching) {
    // Derived from UserWarning, so filters for UserWarning and for Warning cover it too.
    static const rw::Category Mine("MineWarning", &rw::UserWarning());
    // The first filter that fits decides. "FATAL thing" meets the error, "hush" from quiet.sub
    // meets the ignore because "quiet" fits the start of the module, and the rest reaches
    // "default".
    rw::set_filters({{"error", "fatal", &rw::Warning(), "", 0},
                     {"ignore", "", &rw::UserWarning(), "quiet", 0},
                     {"default", "", &rw::Warning(), "", 0}});
    kw::enable_warnings_to_log();
    EXPECT_THROW(rw::warn_explicit("FATAL thing", Mine, "f", 1, "m"), rw::WarningError);  // message ignores case
    rw::warn_explicit("hush", Mine, "f", 1, "quiet.sub");
    EXPECT_TRUE(handler_->lines().empty());
    rw::warn_explicit("once here", Mine, "f", 1, "m");
    rw::warn_explicit("once here", Mine, "f", 1, "m");
    rw::warn_explicit("once here", Mine, "f", 2, "m");
    EXPECT_EQ(handler_->lines().size(), 2u);  // "default": once per location
}

TEST_F(WarningsThreads, EightThreadsWarnAndLogAtOnce) {
    kw::enable_warnings_to_log();
    rw::simplefilter("always");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                // Five times per thread, at 0, 100, 200, 300 and 400, the filter list is changed
                // while other threads are reading it.
                if (i % 100 == 0) kw::enable_deprecation_warnings();
                rw::warn_explicit("w" + std::to_string(t), rw::UserWarning(), "f", i, "korvex.t");
                kw::logger().info("plain");
            }
        });
    for (auto& th : threads) th.join();
    size_t warnings = 0;
    // Warning lines start with the file name "f", while the info lines read "plain", so only
    // warnings are counted. None may be lost or torn: 8 * 500 = 4000.
    for (const auto& l : handler_->lines()) warnings += l.starts_with("f:");
    EXPECT_EQ(warnings, 8u * 500u);
}
