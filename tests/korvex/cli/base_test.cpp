#include "korvex/cli/base.hpp"

#include <gtest/gtest.h>

#include "runtime/error.hpp"

namespace {

using korvex::cli::Argument;
using runtime::Value;

class Sample : public korvex::cli::Subcommand {
public:
    explicit Sample(Value port_default = 0) {
        parser.add_argument({.flags = {"archive"}, .nargs = "?", .metavar = "[archive]"});
        parser.add_argument({.flags = {"--latest"}, .action = "store_true"});
        parser.add_argument({.flags = {"--no-browser"}, .action = "store_false", .dest = "open_browser"});
        parser.add_argument({.flags = {"--port"}, .type = Argument::Type::Integer, .default_value = port_default});
        parser.add_argument({.flags = {"--job-uid"}, .default_value = ""});
        parser.add_argument({.flags = {"--host"}});
        parser.add_argument({.flags = {"--allow"}, .action = "append"});
    }
    std::string name() const override { return "sample"; }
    std::string help() const override { return "a sample"; }
    void run(const korvex::cli::Args&) override {}
};

TEST(CommandLineParse, ValuesDefaultsAndFlags) {
    struct Case {
        std::vector<std::string> words;
        const char* dest;
        Value want;
    };
    const Case cases[] = {
        {{}, "archive", nullptr},
        {{"a.zip"}, "archive", "a.zip"},
        {{}, "latest", false},
        {{"--latest"}, "latest", true},
        {{}, "open_browser", true},
        {{"--no-browser"}, "open_browser", false},
        {{}, "port", 0},
        {{"--port", "8080"}, "port", 8080},
        {{"--port=9"}, "port", 9},
        {{}, "job_uid", ""},
        {{}, "host", nullptr},
        {{"--host", "0.0.0.0", "x.zip"}, "host", "0.0.0.0"},
        {{}, "allow", runtime::List{}},
        {{"--allow", "a"}, "allow", runtime::List{"a"}},
        {{"--allow", "a", "x.zip", "--allow=b"}, "allow", runtime::List{"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dest << " after " << c.words.size() << " words");
        Sample sample;
        auto args = korvex::cli::parse_args(sample, c.words);
        Value got = args.get(c.dest);
        EXPECT_EQ(got.kind(), c.want.kind()) << runtime::repr(got);
        EXPECT_EQ(got, c.want) << runtime::repr(got);
    }
}

TEST(CommandLineParse, TextDefaultOfIntegerOptionIsConverted) {
    Sample configured(Value("8080"));
    EXPECT_EQ(korvex::cli::parse_args(configured, {}).get("port"), Value(8080));
    Sample broken(Value("eighty"));
    EXPECT_THROW(korvex::cli::parse_args(broken, {}), runtime::ValueError);
}

TEST(CommandLineParse, RefusedWords) {
    const std::vector<std::vector<std::string>> refused = {
        {"--port", "abc"}, {"--port"}, {"--unknown"}, {"a.zip", "b.zip"}};
    for (const auto& words : refused) {
        SCOPED_TRACE(words.front());
        Sample sample;
        EXPECT_THROW(korvex::cli::parse_args(sample, words), runtime::ValueError);
    }
}

}  // namespace
