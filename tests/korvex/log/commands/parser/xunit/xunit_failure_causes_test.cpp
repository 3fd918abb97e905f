// What a failure's cause looks like in reports written by the real tools at test time: nested
// suites of a PHPUnit directory run, a pytest run whose suite names a task log and whose root has
// no time. Each read over the result model and served over HTTP.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/process/process.hpp"
#include "support/zip_builder.hpp"
#include "xunit_fixture.hpp"
#include "xunit_producer_support.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::Value;
using xunit_test::Parsed;
using xunit_test::pick;
using xunit_test::run;
using xunit_test::tally;
using xunit_test::XunitReader;

class FailureCauses : public ::testing::Test {
protected:
    support::TempDir tmp;
    fs::path work = tmp.path() / "work";

    void SetUp() override { fs::create_directories(work / "tests"); }
    // A zip holding the report as xunit.xml and `more` files, served by the viewer.
    std::unique_ptr<xunit_test::ServedArchive> serve(const fs::path& report,
                                                     const std::vector<std::pair<std::string, std::string>>& more = {}) {
        support::ZipBuilder zip;
        zip.file("xunit.xml", support::read_file(report));
        for (const auto& [name, data] : more) zip.file(name, data);
        const fs::path path = tmp.path() / (report.stem().string() + ".zip");
        zip.write(path.string());
        return std::make_unique<xunit_test::ServedArchive>(path, tmp.path());
    }
    Parsed read(const fs::path& report) {
        const fs::path job = tmp.path() / ("job-" + report.stem().string());
        fs::create_directories(job);
        fs::copy_file(report, job / "xunit.xml");
        return xunit_test::parse_dir(job);
    }
};

// `text` with each `own_log` (the viewer's own log, named by its path apart from the archive's
// files, a path of each archive's own) as <own log>.
std::string naming_own_log(std::string text, const std::string& own_log) {
    const std::string name = "<own log>";
    if (own_log.empty()) return text;
    for (size_t at = text.find(own_log); at != std::string::npos; at = text.find(own_log, at + name.size()))
        text.replace(at, own_log.size(), name);
    return text;
}

// "type name result <parent's name>" per section of the first script.
std::vector<std::string> tree(const Value& results) {
    std::vector<std::string> out;
    std::map<std::string, std::string> names;
    for (const Value& s : results.at("scripts")[0].at("sections").as_list()) {
        names[s.at("id").as_text()] = s.at("section_name").as_text();
        const Value& parent = s.at("parent_id");
        out.push_back(s.at("section_type").as_text() + " " + s.at("section_name").as_text() + " " +
                      s.at("result").as_text() + " <" + (parent.is_text() ? names[parent.as_text()] : "") + ">");
    }
    return out;
}

const Value& section_named(const Value& results, const std::string& parent_name, const std::string& name) {
    std::map<std::string, std::string> names;
    for (const Value& s : results.at("scripts")[0].at("sections").as_list()) {
        names[s.at("id").as_text()] = s.at("section_name").as_text();
        const Value& parent = s.at("parent_id");
        if (s.at("section_name").as_text() == name && parent.is_text() && names[parent.as_text()] == parent_name) return s;
    }
    ADD_FAILURE() << "no section " << name << " in " << parent_name;
    static const Value none;
    return none;
}

TEST_F(FailureCauses, PhpunitDirectoryRunKeepsItsClasses) {
    const std::string phpunit = runtime::process::find_program("phpunit");
    if (phpunit.empty()) GTEST_SKIP() << "phpunit is not installed (scripts/bootstrap installs it)";
    std::ofstream(work / "tests" / "CalcTest.php") << R"(<?php
use PHPUnit\Framework\TestCase;

final class CalcTest extends TestCase
{
    public function testOne(): void
    {
        $this->assertSame(2, 1 + 1);
    }

    public function testDivideByZero(): void
    {
        echo "dividing 1 by 0\n";
        intdiv(1, 0);
    }

    /** @dataProvider pairs */
    public function testAdds(int $a, int $b, int $sum): void
    {
        $this->assertSame($sum, $a + $b);
    }

    public static function pairs(): array
    {
        return ['small' => [1, 1, 2], 'wrong' => [2, 2, 5]];
    }
}
)";
    std::ofstream(work / "tests" / "TextTest.php") << R"(<?php
use PHPUnit\Framework\TestCase;

final class TextTest extends TestCase
{
    public function testOne(): void
    {
        $this->assertSame("ab", "a" . "c", "concatenation is off");
    }

    public function testLater(): void
    {
        $this->markTestSkipped("not ready");
    }
}
)";
    EXPECT_EQ(run({phpunit, "--log-junit", (work / "phpunit.xml").string(), "tests"}, work), 2);
    auto parsed = read(work / "phpunit.xml");
    auto served = serve(work / "phpunit.xml");
    const Value results = served->results();
    const std::string own_log = results.at("scripts")[0].at("sections")[3].at("log_file").as_text();
    EXPECT_EQ(naming_own_log(runtime::json::dumps(results.at("scripts")), own_log),
              naming_own_log(runtime::json::dumps(parsed.results().at("scripts")), parsed.output_log().string()));
    EXPECT_EQ(tally(results.at("summary")), "1/2/1/2/6");
    // Each class a suite section of its own: the two classes' testOne are told apart.
    const std::string dir = results.at("scripts")[0].at("meta").at("task_id").as_text();
    EXPECT_EQ(tree(results), (std::vector<std::string>{
                                 "testscript   <>",  // no "script" property: no name
                                 "testsuite CalcTest  <>",
                                 "testcase testOne passed <CalcTest>",
                                 "testcase testDivideByZero error <CalcTest>",
                                 "testsuite CalcTest::testAdds  <CalcTest>",
                                 "testcase testAdds with data set \"small\" passed <CalcTest::testAdds>",
                                 "testcase testAdds with data set \"wrong\" fail <CalcTest::testAdds>",
                                 "testsuite TextTest  <>",
                                 "testcase testOne fail <TextTest>",
                                 "testcase testLater skip <TextTest>",
                             }));
    EXPECT_TRUE(dir.ends_with("/tests")) << dir;
    const Value& calc = section_named(results, "", "CalcTest");
    const Value& divide = section_named(results, "CalcTest", "testDivideByZero");
    EXPECT_EQ(divide.at("parents"), Value(runtime::List{Value(1), calc.at("sequence_number")}));
    // PHPUnit writes no time for the whole run: the suites' sum, printed as a duration.
    EXPECT_NE(results.at("meta").at("run_time"), Value("00:00:00"));
    // The error's own text and output are its log.
    const std::string log = served->log(divide).at("file_content").as_text();
    EXPECT_NE(log.find("DivisionByZeroError: Division by zero"), std::string::npos) << log;
    EXPECT_NE(log.find("----- system-out -----\ndividing 1 by 0\n"), std::string::npos) << log;
    const std::string text = served->log(section_named(results, "TextTest", "testOne")).at("file_content").as_text();
    EXPECT_NE(text.find("concatenation is off"), std::string::npos) << text;
}

TEST_F(FailureCauses, PytestWithATaskLogAndNoRootTime) {
    const std::string pytest = runtime::process::find_program("pytest-3");
    if (pytest.empty()) GTEST_SKIP() << "pytest-3 is not installed (scripts/bootstrap installs it)";
    std::ofstream(work / "test_task.py") << R"(import time
import pytest

@pytest.fixture(autouse=True, scope="session")
def task_log(record_testsuite_property):
    record_testsuite_property("log", "logs/task.log")

def test_passes():
    time.sleep(1.1)

def test_fails():
    print("dividing 1 by 0")
    1 / 0

def test_fails_quietly():
    assert False

@pytest.mark.skip(reason="not on this platform")
def test_skipped():
    pass
)";
    run({pytest, "-q", "-p", "no:cacheprovider", "-o", "junit_logging=all", "--junitxml=" + (work / "pytest.xml").string(), "test_task.py"},
        work);
    auto served = serve(work / "pytest.xml", {{"logs/task.log", "the task's own log\n"}});
    const Value results = served->results();
    const Value& sections = results.at("scripts")[0].at("sections");
    const std::string own_log = sections[2].at("log_file").as_text();
    auto row = [&](size_t i) { return naming_own_log(pick(sections[i], {"section_name", "result", "log_file"}), own_log); };
    // The suite and the test cases without texts of their own keep the task log; a failed
    // test case shows its own texts, however short.
    EXPECT_EQ(row(0), R"(section_name="" result="" log_file="logs/task.log")");
    EXPECT_EQ(row(1), R"(section_name="test_passes" result="passed" log_file="logs/task.log")");
    EXPECT_EQ(row(2), R"(section_name="test_fails" result="fail" log_file="<own log>")");
    EXPECT_EQ(row(3), R"(section_name="test_fails_quietly" result="fail" log_file="<own log>")");
    EXPECT_EQ(row(4), R"(section_name="test_skipped" result="skip" log_file="logs/task.log")");
    const std::string log = served->log(sections[2]).at("file_content").as_text();
    EXPECT_NE(log.find("ZeroDivisionError"), std::string::npos) << log;
    EXPECT_NE(log.find("dividing 1 by 0"), std::string::npos) << log;
    EXPECT_EQ(served->log(sections[1]).at("file_content"), Value("the task's own log\n"));
    // No time on the root: the suite's, not "00:00:00".
    const Value& run_time = results.at("meta").at("run_time");
    EXPECT_NE(run_time, Value("00:00:00"));
    EXPECT_EQ(run_time, sections[0].at("run_time"));
}

// What no tool writes on purpose, over HTTP: an unreadable time costs one test case its duration,
// not the whole file; a CDATA section's CRLF reads as LF; a huge message is cut in the answer.
TEST_F(FailureCauses, OddTextsStillOpenOverHttp) {
    const std::string huge(1 << 20, 'm');
    std::ofstream(work / "odd.xml") << "<testsuites><testsuite name=\"S\" time=\"2\"><testcase name=\"a\" time=\"0,5\"/>"
                                       "<testcase name=\"b\" time=\"3\"><failure message=\"" + huge +
                                           "\"><![CDATA[line 1\r\nline 2\r\n]]></failure></testcase></testsuite></testsuites>";
    auto served = serve(work / "odd.xml");
    const Value results = served->results();
    EXPECT_EQ(tally(results.at("summary")), "0/1/0/1/2");
    const Value& sections = results.at("scripts")[0].at("sections");
    EXPECT_EQ(pick(sections[1], {"section_name", "run_time", "result"}), R"(section_name="a" run_time="00:00:00" result="passed")");
    EXPECT_EQ(pick(sections[2], {"section_name", "run_time", "result"}), R"(section_name="b" run_time="0:00:03" result="fail")");
    EXPECT_LT(sections[2].at("result_reason").as_text().size(), 4100u);
    // The whole message stays in the log, before the text.
    const int64_t size = sections[2].at("log_size").as_int();
    EXPECT_EQ(size, static_cast<int64_t>(huge.size() + 17));
    const std::string tail =
        served->log(sections[2], "?offset=" + std::to_string(size - 20) + "&limit=100").at("file_content").as_text();
    EXPECT_EQ(tail, "mmm\n\nline 1\nline 2\n\n");
}

}  // namespace
