// Captured output written before a test case's outcome element, as mocha-junit-reporter (option
// `outputs`) writes it at test time: every reading keeps it in the test case's log, and the
// viewer serves it there.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/process/process.hpp"
#include "support/build_paths.hpp"
#include "support/zip_builder.hpp"
#include "xunit_fixture.hpp"
#include "xunit_producer_support.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::Value;
using support::read_file;
using xunit_test::XunitReader;

// The three readings of one file: from the parser's events (the parse's own), the streaming
// reader and the whole tree, each converted as the parse converts.
struct Reading {
    const char* name;
    std::function<void(XunitReader&, const std::string&)> read;
};

const std::vector<Reading>& readings() {
    static const std::vector<Reading> all = {
        {"events", [](XunitReader& r, const std::string& path) { ASSERT_TRUE(r.read_and_convert_events(path)); }},
        {"streaming",
         [](XunitReader& r, const std::string& path) {
             auto read = r.read_streaming(path);
             ASSERT_TRUE(read);
             r.organize_result(read->root, read->suites, "xunit");
         }},
        {"tree",
         [](XunitReader& r, const std::string&) {
             auto document = r.get_root();
             auto suites = r.parse_root(document.root());
             r.organize_result(XunitReader::RootAttributes::of(document.root()), suites, "xunit");
         }},
    };
    return all;
}

// "name: its own log" for each test case of the last script that has a log of its own.
std::vector<std::string> case_logs(korvex::test::DirArchive& archive, const XunitReader& reader) {
    const std::string log = read_file(xunit_test::output_log(archive));
    std::vector<std::string> lines;
    for (const Value& s : reader.results.at("scripts").as_list().back().at("sections").as_list()) {
        if (s.at("section_type") != Value("testcase") || s.at("log_size").as_int() < 0) continue;
        lines.push_back(s.at("section_name").as_text() + ": " +
                        log.substr(s.at("log_start").as_int(), s.at("log_size").as_int()));
    }
    return lines;
}

// The part of a log from its first captured output on (stack traces name paths of the run).
std::string from_output(const std::string& line) {
    const auto colon = line.find(": ");
    const auto output = line.find("----- system-");
    return line.substr(0, colon + 2) + (output == std::string::npos ? "<no output>" : line.substr(output));
}

class OutputBeforeOutcome : public ::testing::Test {
protected:
    support::TempDir tmp;
    fs::path job = tmp.path() / "job";
    fs::path report = tmp.path() / "mocha.xml";

    void SetUp() override { fs::create_directories(job); }

    // Runs the mocha fixture with mocha-junit-reporter into `report`; false (the test skipped)
    // when node or the packages are missing.
    bool run_mocha() {
        const fs::path modules = fs::path(KORVEX_SOURCE_DIR) / "node_modules";
        const fs::path fixtures = fs::path(KORVEX_SOURCE_DIR) / "tests/fixtures/xunit/mocha";
        if (runtime::process::find_program("node").empty() || !fs::exists(modules / "mocha/bin/mocha.js") ||
            !fs::exists(modules / "mocha-junit-reporter"))
            return false;
        // Two tests fail on purpose: mocha exits 2.
        EXPECT_EQ(xunit_test::run({"node", (modules / "mocha/bin/mocha.js").string(), "--require",
                                   (fixtures / "capture.js").string(), "--reporter",
                                   (modules / "mocha-junit-reporter").string(), "--reporter-options",
                                   "mochaFile=" + report.string() + ",outputs=true,includePending=true",
                                   (fixtures / "calc.test.js").string()},
                                  tmp.path()),
                  2);
        return fs::exists(report);
    }
};

TEST_F(OutputBeforeOutcome, MochaOutputInEveryReading) {
    if (!run_mocha()) GTEST_SKIP() << "node, mocha or mocha-junit-reporter is missing (scripts/bootstrap installs them)";
    fs::copy_file(report, job / "xunit.xml");
    korvex::test::DirArchive archive(job, job / "job.zip");
    for (const Reading& reading : readings()) {
        SCOPED_TRACE(reading.name);
        XunitReader reader(archive);
        reading.read(reader, (job / "xunit.xml").string());
        std::vector<std::string> logs;
        for (const std::string& line : case_logs(archive, reader)) logs.push_back(from_output(line));
        EXPECT_EQ(logs, (std::vector<std::string>{
                            "Calc adds: ----- system-out -----\nadding 1 and 1\n",
                            "Calc divides by zero: ----- system-out -----\ndividing 1 by 0\n"
                            "----- system-err -----\nWARN divisor is zero\n",
                            "Calc parses: ----- system-out -----\nparsing <nothing> & more\n",
                        }));
    }
}

TEST_F(OutputBeforeOutcome, MochaOutputServedInTheTestCasesLog) {
    if (!run_mocha()) GTEST_SKIP() << "node, mocha or mocha-junit-reporter is missing (scripts/bootstrap installs them)";
    const fs::path zip = tmp.path() / "mocha.zip";
    support::ZipBuilder().file("xunit.xml", read_file(report)).write(zip.string());
    xunit_test::ServedArchive served(zip, tmp.path());
    const Value results = served.results();
    const Value& failed = results.at("scripts")[1].at("sections")[2];
    ASSERT_EQ(failed.at("section_name"), Value("Calc divides by zero"));
    EXPECT_EQ(failed.at("result"), Value("fail"));
    const std::string log = served.log(failed).at("file_content").as_text();
    EXPECT_NE(log.find("AssertionError [ERR_ASSERTION]: / by zero"), std::string::npos) << log;
    EXPECT_NE(log.find("----- system-out -----\ndividing 1 by 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("----- system-err -----\nWARN divisor is zero\n"), std::string::npos) << log;
}

}  // namespace
