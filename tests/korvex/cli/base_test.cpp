/*
 * Tests the command line at two levels: parsing words against a subcommand's arguments, and whole
 * runs through `main` with their exit status and printed text. For the whole runs, a Faults object
 * owned by the test is passed by reference through the command to its subcommand. It sets what
 * shall fail and records what happened, so it has to outlive the run.
 */
#include "korvex/cli/base.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/error.hpp"

namespace {

using korvex::cli::Argument;
using runtime::Value;

// Declares one argument for each rule the tables below check: an optional positional, switches of
// both directions, an integer, an empty-text default, no default at all, and a repeatable option.
// Changing one here changes the expected values there.
class Sample : public korvex::cli::Subcommand {
public:
    // Takes a Value and not an int, so a test can pass a text default for the integer option.
    explicit Sample(Value port_default = 0) {
        parser.add_argument({.flags = {"archive"}, .nargs = "?", .metavar = "[archive]"});
        parser.add_argument({.flags = {"--latest"}, .action = "store_true"});
        // Its value is true until the switch is given, hence the positive name in `dest`.
        parser.add_argument({.flags = {"--no-browser"}, .action = "store_false", .dest = "open_browser"});
        parser.add_argument({.flags = {"--port"}, .type = Argument::Type::Integer, .default_value = port_default});
        // Without a `dest` the result's name comes from the flag, with dashes turned to
        // underscores: `job_uid`.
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
        // A new Sample for each case keeps parsed values, the appended list above all, from
        // reaching the next one.
        Sample sample;
        auto args = korvex::cli::parse_args(sample, c.words);
        Value got = args.get(c.dest);
        // The kind is checked apart from the value, so the result does not rest on how == treats
        // values of different kinds.
        EXPECT_EQ(got.kind(), c.want.kind()) << runtime::repr(got);
        EXPECT_EQ(got, c.want) << runtime::repr(got);
    }
}

TEST(CommandLineParse, TextDefaultOfIntegerOptionIsConverted) {
    Sample configured(Value("8080"));
    EXPECT_EQ(korvex::cli::parse_args(configured, {}).get("port"), Value(8080));
    // Building it with an unusable default must succeed; the error is expected from parsing, when
    // the text is converted.
    Sample broken(Value("eighty"));
    EXPECT_THROW(korvex::cli::parse_args(broken, {}), runtime::ValueError);
}

TEST(CommandLineParse, RefusedWords) {
    // In order: a value that is no integer, an option without its value, an unknown option, and a
    // second word where `archive` takes at most one.
    const std::vector<std::vector<std::string>> refused = {
        {"--port", "abc"}, {"--port"}, {"--unknown"}, {"a.zip", "b.zip"}};
    for (const auto& words : refused) {
        SCOPED_TRACE(words.front());
        Sample sample;
        EXPECT_THROW(korvex::cli::parse_args(sample, words), runtime::ValueError);
    }
}

// A command whose subcommand's port default comes from somewhere that may fail (a configuration
// file), and whose construction may fail too.
struct Faults {
    bool construction_fails = false;
    bool default_fails = false;
    // Counts calls of the default's function, which tells a default that was not needed from one
    // computed and then dropped.
    int defaults_computed = 0;
    // Set by `run`, so it keeps its initial value when the command ends earlier.
    Value port_seen;
};

class Configured : public korvex::cli::Subcommand {
public:
    explicit Configured(Faults& faults) : faults_(faults) {
        if (faults.construction_fails) throw runtime::ValueError("Configuration file /x: broken");
        // The function runs when the parser asks for the default, not here, so `default_fails`
        // takes effect during parsing.
        parser.add_argument({.flags = {"--port"}, .type = Argument::Type::Integer, .default_from = [&faults] {
                                 ++faults.defaults_computed;
                                 if (faults.default_fails) throw runtime::ValueError("Configuration file /x: port");
                                 return Value(8765);
                             }});
    }
    std::string name() const override { return "view"; }
    std::string help() const override { return "view things"; }
    void run(const korvex::cli::Args& args) override { faults_.port_seen = args.get("port"); }

private:
    Faults& faults_;
};

class Things : public korvex::cli::CommandWithSubcommands {
public:
    explicit Things(Faults& faults) : faults_(faults) {}
    std::string name() const override { return "things"; }
    std::string help() const override { return "things"; }
    std::vector<korvex::cli::SubcommandFactory> SUBCOMMANDS() const override {
        // Returns a factory and not a finished subcommand, so a construction fault is thrown
        // inside `main`, where the test wants it handled. The factory holds `this`, so the command
        // must outlive it.
        return {[this] { return std::make_unique<Configured>(faults_); }};
    }

private:
    Faults& faults_;
};

struct Ended {
    int status;
    std::string out, err;
};

// Puts the program, command and subcommand names before the given words: {"--port", "9"} becomes
// five words in all, the first standing for argv[0].
Ended run_main(Faults& faults, std::vector<const char*> words) {
    words.insert(words.begin(), {"korvex", "things", "view"});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = korvex::cli::main(static_cast<int>(words.size()), words.data(), {std::make_shared<Things>(faults)});
    // Both captures are ended before returning, since gtest allows one capture of a stream at a
    // time and the tests call this repeatedly.
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

// One fault is thrown while the subcommand is built, the other while its default is computed. Both
// must end with status 1 and a single "Error: " line; comparing the whole of stderr rules out
// further output.
TEST(CommandLineMain, FaultsBeforeTheRunEndAsItsErrorsDo) {
    Faults construction{.construction_fails = true};
    Ended ended = run_main(construction, {});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err, "Error: Configuration file /x: broken\n");

    Faults on_default{.default_fails = true};
    ended = run_main(on_default, {});
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.err, "Error: Configuration file /x: port\n");
}

TEST(CommandLineMain, DefaultsAreComputedOnlyWhenAskedFor) {
    // The default is set to fail here, so computing it for the help text would spoil the status as
    // well as the count.
    Faults help{.default_fails = true};
    Ended ended = run_main(help, {"--help"});
    EXPECT_EQ(ended.status, 0);
    EXPECT_NE(ended.out.find("--port"), std::string::npos) << ended.out;
    EXPECT_EQ(help.defaults_computed, 0);

    Faults given{.default_fails = true};
    EXPECT_EQ(run_main(given, {"--port", "9"}).status, 0);
    EXPECT_EQ(given.port_seen, Value(9));
    EXPECT_EQ(given.defaults_computed, 0);

    // The counterpart: without `--port` the function runs exactly once and its value reaches
    // `run`.
    Faults asked;
    EXPECT_EQ(run_main(asked, {}).status, 0);
    EXPECT_EQ(asked.port_seen, Value(8765));
    EXPECT_EQ(asked.defaults_computed, 1);

    Faults refused{.default_fails = true};
    // A failing default would end with status 1, so 2 shows that the refused word decided the
    // outcome.
    EXPECT_EQ(run_main(refused, {"--port", "x"}).status, 2);
}

}  // namespace
