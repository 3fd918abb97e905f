// What a passed test case wrote is shown in its log as a failed one's is, from a real pytest run;
// a passed test that wrote nothing has no log, also where pytest writes empty capture blocks.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/process/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "xunit_producer_support.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::Value;

const Value* section_named(const Value& results, const std::string& name) {
    for (const Value& script : results.at("scripts").as_list())
        for (const Value& section : script.at("sections").as_list())
            if (section.at("section_name") == Value(name)) return &section;
    return nullptr;
}

TEST(PassedTestOutput, PytestShowsWhatAPassedTestWrote) {
    const std::string pytest = runtime::process::find_program("pytest-3");
    if (pytest.empty()) GTEST_SKIP() << "pytest-3 is not installed (scripts/bootstrap installs it)";
    support::TempDir tmp;
    std::ofstream(tmp.path() / "test_out.py") << R"(import sys

def test_quiet():
    pass

def test_prints():
    print("hello from stdout")
    print("second stdout line")
    sys.stderr.write("a warning on stderr\n")

def test_fails():
    print("before the check")
    assert 2 * 2 == 5, "multiplication is off"
)";
    // Both ways pytest reports: capture blocks only where something was written (the default),
    // and every block with its header, also empty ones (junit_logging=all).
    for (const std::string logging : {"no", "all"}) {
        SCOPED_TRACE("junit_logging=" + logging);
        const fs::path report = tmp.path() / ("pytest-" + logging + ".xml");
        xunit_test::run({pytest, "-q", "-p", "no:cacheprovider", "-o", "junit_logging=" + logging,
                         "--junitxml=" + report.string(), "test_out.py"},
                        tmp.path());
        const fs::path zip = tmp.path() / ("pytest-" + logging + ".zip");
        support::ZipBuilder().file("xunit.xml", support::read_file(report)).write(zip.string());
        xunit_test::ServedArchive served(zip, tmp.path());
        const Value results = served.results();

        const Value* quiet = section_named(results, "test_quiet");
        ASSERT_NE(quiet, nullptr);
        EXPECT_EQ(quiet->at("log_file"), Value("")) << "a passed test that wrote nothing has no log";

        const Value* prints = section_named(results, "test_prints");
        ASSERT_NE(prints, nullptr);
        EXPECT_EQ(prints->at("result"), Value("passed"));
        if (logging == "all") {
            const std::string log = served.log(*prints).get("file_content").as_text();
            EXPECT_NE(log.find("hello from stdout\nsecond stdout line\n"), std::string::npos) << log;
            EXPECT_NE(log.find("a warning on stderr"), std::string::npos) << log;
        } else {
            EXPECT_EQ(prints->at("log_file"), Value("")) << "pytest keeps no output in its report unless asked to";
        }

        const Value* fails = section_named(results, "test_fails");
        ASSERT_NE(fails, nullptr);
        const std::string failure = served.log(*fails).get("file_content").as_text();
        EXPECT_NE(failure.find("multiplication is off"), std::string::npos) << failure;
        EXPECT_EQ(failure.find("hello from stdout"), std::string::npos) << "each test case's log is its own";
    }
}

}  // namespace
