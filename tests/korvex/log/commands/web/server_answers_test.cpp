// The JSON API's answers over HTTP against directory-backed archives.
#include <gtest/gtest.h>

#include "korvex/log/commands/files/file_window.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "korvex/log/commands/web/server.hpp"
#include "runtime/json/json.hpp"
#include "support/dir_archive.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "server_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::ArchiveCatalog;
using korvex::log::commands::LogViewerServer;
using korvex::test::DirArchive;
using runtime::Value;

const std::string P = "/private/v1/standalone/results/";
// Must stay below P: objects at namespace scope in one file are initialised in the order they are
// defined.
const std::string S1 = P + "LOG0000001/sections/";

using server_fixture::line;

// Five lines: start, the command line, "version 1.0", done and the tail line. The expected counts,
// offsets and pages below are worked out from this text.
const std::string kTaskLog = server_fixture::task_log();

// The text goes in unescaped, so it must hold no double quote or backslash. The space after the
// colon matters, since bodies are compared as raw text.
std::string detail(const std::string& text) { return R"({"detail": ")" + text + R"("})"; }

using support::read_file;

// Writes two archive directories and their zip files, builds a server over them and serves it on a
// port for real HTTP requests. The served app refers to the server, so it is declared after it and
// goes first.
class Answers : public ::testing::Test {
protected:
    support::TempDir tmp;
    // Saved logs land in the shared /tmp, so the pid keeps test processes running side by side
    // from touching each other's files.
    std::string tag = "korvex-answers-test-" + std::to_string(::getpid());
    std::unique_ptr<LogViewerServer> server;
    std::unique_ptr<support::ServedApp> served;

    void SetUp() override {
        tmp.write("a1/tasklog.log", kTaskLog);
        tmp.write("a1/logs/a.log", "a1\na2\na3\n");
        tmp.write("a1/filelines/b.log", "b1\nb2\n");
        tmp.write("a1/files/c.log", "c\n");
        tmp.write("a1/logs/my\"odd\";name.log", "odd");
        // The explicit length keeps the bytes after the embedded NUL: without it the string would
        // end after 7 bytes instead of 15, and the download test would not cover binary content.
        tmp.write("a1.zip", std::string("PK\x03\x04zip\0\xff bytes", 15));
        tmp.write("a2/output.xml", "<robot/>");
        tmp.write("a2.zip", "PK");
        tmp.write("outside.txt", "outside");
        tmp.write("static/index.html", "shell");
        ::symlink((tmp / "outside.txt").c_str(), (tmp / "a1/link.txt").c_str());

        server = server_fixture::make_server(tmp.path(), native_result());
        served = std::make_unique<support::ServedApp>(*server);
    }

    // Serving ends before the saved logs are removed. Removing a file that does not exist only
    // returns false, so tests that save nothing pass through here too.
    void TearDown() override {
        served.reset();
        fs::remove(fs::path("/tmp") / (tag + "-setup.log"));
        fs::remove(fs::path("/tmp") / (".._" + tag + "_x.log"));
        fs::remove(fs::path("/tmp") / ("STEP 23.3_ " + tag + " on R3.log"));
    }

    // Builds on the shared result in code because JSON has no date-time type: the two values can
    // only be set after parsing. The step added last becomes section 5, whose window is the first
    // 10 bytes of the task log.
    Value native_result() const {
        Value result = server_fixture::native_result(tag);
        // A date-time as a YAML reader stores it: written as text by the text-form answers.
        result["scripts"].as_list()[0]["sections"].as_list()[0]["when"] = runtime::DateTime{2024, 5, 6, 7, 8, 9};
        result["meta"]["start_time"] = runtime::DateTime{2024, 5, 6, 7, 8, 0};
        // A step named as steps are, with a colon: no name a desktop system can save.
        Value step = runtime::json::loads(R"({"id": "5", "section_name": "STEP 23.3", "result": "failed",
            "log_file": "tasklog.log", "log_start": 0, "log_size": 10})");
        step["section_id"] = "STEP 23.3: " + tag + " on R3";
        result["scripts"].as_list()[0]["sections"].as_list().push_back(step);
        return result;
    }

    support::HttpReply get(const std::string& target) { return support::http_get(served->port(), target); }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void;
    // a wrong status is recorded and the body is still parsed.
    Value get_json(const std::string& target, int status = 200) {
        auto reply = get(target);
        EXPECT_EQ(reply.status, status) << target << " " << reply.body;
        return runtime::json::loads(reply.body);
    }
};

struct Expect {
    std::string target;
    int status;
    std::string body;
};

TEST_F(Answers, FailuresAnswerTheirStatusAndText) {
    const std::string dir = tmp / "a1";
    // The cases also pin the order of checks. Section 5 exists, so "05" failing shows that ids are
    // matched as text, not as numbers. On the robot archive an unknown section 77 gets the same
    // 400 as section 1, so the format is refused before the section is looked up, while offset=-1
    // gives 500 there, so paging values are checked before the format. Paths that climb out,
    // absolute paths and the link leading outside the archive get the same 404 as a missing file.
    // A directory gives 404 when read but 500 when downloaded.
    const Expect cases[] = {
        {S1 + "05", 500, detail("Failed to retrieve the section")},
        {S1 + "05/commands", 500, detail("Failed to retrieve the command")},
        {S1 + "1/log?offset=-1", 500, detail("offset must be greater or equal to 0, limit must be greater than 0")},
        {S1 + "1/log?limit=0", 500, detail("offset must be greater or equal to 0, limit must be greater than 0")},
        {S1 + "1/log?offset=abc", 500, detail("Internal Server Error Occured")},
        {S1 + "2/log", 404, detail("Section 2 doesn't have a logfile.")},
        {S1 + "9/log", 500, detail("Can not get log content of the section!")},
        {S1 + "9/logline", 500, detail("Can not get log content of the section!")},
        {S1 + "1/commands/nope/log", 404, detail("Command log reading got exception.")},
        {S1 + "9/commands/nope/log", 500, detail("Invalid command - nope, command could not be read.")},
        {S1 + "2/log_save", 500,
         detail("Exception encountered when read and save log content of a section: Section 2 doesn't have a logfile.")},
        {P + "LOG0000002/sections/1/logline", 400, detail("Service not yet supports logline read and save on robot format!")},
        {P + "LOG0000002/sections/77/logline", 400, detail("Service not yet supports logline read and save on robot format!")},
        {P + "LOG0000002/sections/1/logline?offset=-1", 500,
         detail("offset must be greater or equal to 0, limit must be greater than 0")},
        {P + "LOG0000002/sections/1/log_save", 400, detail("Service not yet supports log read and save on robot format!")},
        {P + "LOG0000001/files/nope.log", 404, detail("Failed to read file - nope.log")},
        {P + "LOG0000001/filelines/logs", 404, detail("Failed to read file - logs")},
        {P + "LOG0000001/files/../../../../etc/passwd", 404, detail("Failed to read file - ../../../../etc/passwd")},
        {P + "LOG0000001/files//etc/passwd", 404, detail("Failed to read file - /etc/passwd")},
        {P + "LOG0000001/files/link.txt", 404, detail("Failed to read file - link.txt")},
        {P + "LOG0000001/download/nope.zip", 404, detail("File not found - " + dir + "/nope.zip")},
        {P + "LOG0000001/download/../x", 404, detail("File not found - " + dir + "/../x")},
        {P + "LOG0000001/download/link.txt", 404, detail("File not found - " + dir + "/link.txt")},
        {P + "LOG0000001/download/logs", 500, detail("Failed to download the file")},
        {P + "LOG0000009/download", 404, detail("Failed to retrive the result")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        // Failures carry the header too; without it a browser would hide the error text from a
        // page of another origin.
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    }
}

TEST_F(Answers, ResultsSectionsAndCommands) {
    auto list = get_json("/private/v1/standalone/results?ignored=1");
    EXPECT_EQ(list.at("count").as_int(), 2);
    // LOG0000002 was added second and is listed first, which puts the native result with its
    // date-time at index 1.
    EXPECT_EQ(list.at("results").as_list()[0].at("result_id").as_text(), "LOG0000002");
    EXPECT_EQ(list.at("results").as_list()[1].at("status").as_text(), "completed");
    // One date-time in an overview entry must not turn the whole list into a failure.
    EXPECT_EQ(list.at("results").as_list()[1].at("start_time").as_text(), "2024-05-06 07:08:00");

    EXPECT_EQ(get(P + "LOG0000001").body, get(P + "LOG0000001/all").body);
    auto section = get_json(S1 + "1");
    EXPECT_EQ(section.at("section_name").as_text(), "Setup");
    EXPECT_EQ(section.at("when").as_text(), "2024-05-06 07:08:09");

    // The single command comes from the "executing command 'show version'" line of the task log.
    // Section 2 has no log file, so the same route fails for it below.
    auto executions = get_json(S1 + "1/commands");
    ASSERT_EQ(executions.size(), 1u);
    EXPECT_EQ(executions.as_list()[0].at("title").as_text(), "show version");
    EXPECT_EQ(get_json(S1 + "2/commands", 500).at("detail").as_text(), "Failed to retrieve the command");

    // Taken from the listing's answer rather than written out, so the test relies only on the
    // listing and the log routes agreeing about the id.
    const std::string id = executions.as_list()[0].at("execute_id").as_text();
    auto log = get(S1 + "1/commands/" + id + "/log");
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.body, get(S1 + "1/commands/" + id + "/logline").body);
    auto page = runtime::json::loads(log.body);
    EXPECT_EQ(page.at("section_name").as_text(), "Setup");
    EXPECT_NE(page.at("file_content").as_text().find("version 1.0"), std::string::npos);

    // A record whose section_name is null answers null, even with a step_name.
    auto in_four = get_json(S1 + "4/commands");
    // Section 4 has a log_size of 0 and still lists one command, so a size of zero is not an empty
    // window to the command scan.
    ASSERT_EQ(in_four.size(), 1u);
    auto four = get_json(S1 + "4/commands/" + in_four.as_list()[0].at("execute_id").as_text() + "/log");
    EXPECT_TRUE(four.at("section_name").is_null());
}

TEST_F(Answers, SectionLogPages) {
    auto page = get_json(S1 + "1/log");
    EXPECT_EQ(page.at("file_content").as_text(), kTaskLog);
    EXPECT_EQ(page.at("start").as_int(), 0);
    EXPECT_EQ(page.at("end").as_int(), -1);  // log_size -1: log_start - 1, not the file's end
    EXPECT_EQ(page.at("file_name").as_text(), "tasklog.log");
    EXPECT_EQ(page.at("section_name").as_text(), "Setup");
    EXPECT_EQ(page.at("section_result").as_text(), "passed");
    EXPECT_EQ(page.at("result_id").as_text(), "LOG0000001");

    // Section 3 starts at byte 10 with a size of 50, so its end is 10 + 50 = 60, one past the last
    // byte. It has a step_name only, hence the null section_name.
    auto ranged = get_json(S1 + "3/log");
    EXPECT_EQ(ranged.at("start").as_int(), 10);
    EXPECT_EQ(ranged.at("end").as_int(), 60);
    EXPECT_EQ(ranged.at("file_content").as_text(), kTaskLog.substr(10, 50));
    EXPECT_TRUE(ranged.at("section_name").is_null());

    // The offset skips one line and the limit takes the next two. The count stays 5, the lines of
    // the whole section and not those returned.
    auto lines = get_json(S1 + "1/logline?offset=1&limit=2");
    EXPECT_EQ(lines.at("count").as_int(), 5);
    EXPECT_EQ(lines.at("file_content").as_text(), line(2, "+++ dut1: executing command 'show version' +++") + "version 1.0\n");

    // A raw answer is the bare content as a JSON string: five bytes of log between two quotes,
    // with no page object around it.
    auto raw = get(S1 + "1/log?raw=true&limit=5");
    EXPECT_EQ(raw.body, "\"1: ho\"");
    EXPECT_EQ(get_json(S1 + "1/log?limit=5&offset=0").at("file_content").as_text(), "1: ho");
}

TEST_F(Answers, ArchiveFilesAndDownloads) {
    auto listing = get_json(P + "LOG0000001/files");
    EXPECT_TRUE(listing.at("results").is_list());

    // The limit counts bytes on the files route, so 4 stops inside the second line; on filelines
    // it counts lines.
    auto bytes = get_json(P + "LOG0000001/files/logs/a.log?limit=4");
    EXPECT_EQ(bytes.at("file_content").as_text(), "a1\na");
    auto lines = get_json(P + "LOG0000001/filelines/logs/a.log?limit=2");
    EXPECT_EQ(lines.at("file_content").as_text(), "a1\na2\n");
    EXPECT_EQ(lines.at("count").as_int(), 3);
    // The directories inside the archive are named like the routes. Only the first such word picks
    // the route; the rest is the path within the archive.
    EXPECT_EQ(get_json(P + "LOG0000001/files/filelines/b.log").at("file_content").as_text(), "b1\nb2\n");
    EXPECT_EQ(get_json(P + "LOG0000001/filelines/files/c.log").at("file_content").as_text(), "c\n");
    // raw=1 works like raw=true, and the line feed comes back as the two characters of its JSON
    // escape.
    EXPECT_EQ(get(P + "LOG0000001/filelines/logs/a.log?raw=1&limit=1").body, "\"a1\\n\"");

    auto zip = get(P + "LOG0000001/download");
    EXPECT_EQ(zip.status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print binary bytes.
    EXPECT_TRUE(zip.body == read_file(tmp / "a1.zip"));
    EXPECT_EQ(zip.header("content-disposition"), "attachment; filename=a1.zip");
    EXPECT_EQ(zip.header("content-type"), "application/force-download");
    EXPECT_EQ(zip.header("access-control-allow-origin"), "*");

    auto file = get(P + "LOG0000001/download/logs/a.log");
    EXPECT_EQ(file.body, "a1\na2\na3\n");
    EXPECT_EQ(file.header("content-disposition"), "attachment; filename=a.log");
    // The name holds a quote and a semicolon, which would break a bare filename parameter. The
    // header therefore quotes it with backslash escapes and adds the percent-encoded filename*
    // form.
    auto odd = get(P + "LOG0000001/download/logs/my%22odd%22%3Bname.log");
    EXPECT_EQ(odd.body, "odd");
    EXPECT_EQ(odd.header("content-disposition"),
              R"(attachment; filename="my\"odd\";name.log"; filename*=UTF-8''my%22odd%22%3Bname.log)");
}

TEST_F(Answers, LogSaveWritesAPrivateFileDirectlyInTmp) {
    const std::string saved = "/tmp/" + tag + "-setup.log";
    // A link planted under the save name is replaced, never written through.
    ::symlink((tmp / "outside.txt").c_str(), saved.c_str());
    // The first round meets the planted link, the second the regular file left by the first; both
    // must succeed with the same answer.
    for (int round = 0; round < 2; ++round) {
        auto reply = get(S1 + "1/log_save");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kTaskLog);
        EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=" + tag + "-setup.log");
    }
    struct stat st {};
    // lstat looks at the entry itself. stat would follow a surviving link and report its target as
    // a regular file.
    ASSERT_EQ(::lstat(saved.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(tmp / "outside.txt"), "outside");

    // A section id with path separators still lands directly in /tmp.
    auto reply = get(S1 + "3/log_save");
    // The id is "../", the tag and "/x": each slash becomes an underscore, so the name cannot lead
    // out of /tmp.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kTaskLog.substr(10, 50));
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=.._" + tag + "_x.log");
    EXPECT_TRUE(fs::exists("/tmp/.._" + tag + "_x.log"));

    // A section id with a colon is saved, and offered, under a name every desktop system takes.
    auto step = get(S1 + "5/log_save");
    EXPECT_EQ(step.status, 200);
    EXPECT_EQ(step.body, kTaskLog.substr(0, 10));
    // The colon became an underscore but the spaces stay, so the name needs quotes here and %20 in
    // the encoded form.
    EXPECT_EQ(step.header("content-disposition"), "attachment; filename=\"STEP 23.3_ " + tag + " on R3.log\"; " +
                                                      "filename*=UTF-8''STEP%2023.3_%20" + tag + "%20on%20R3.log");
    EXPECT_TRUE(fs::exists("/tmp/STEP 23.3_ " + tag + " on R3.log"));
}

TEST_F(Answers, PagesAreBoundedAndLogSaveStreamsTheWholeWindow) {
    // 17 MiB of task log, and a 3 MiB line without a line feed.
    std::string big = kTaskLog;
    while (big.size() < (size_t{17} << 20)) big += std::string(1023, 'x') + "\n";
    // Replaces the file after the server was built but before the first request, so the section
    // windows are read from the big log.
    tmp.write("a1/tasklog.log", big);
    tmp.write("a1/logs/oneline.log", std::string(size_t{3} << 20, '0'));
    const int64_t page_max = korvex::log::commands::kMaxPageBytes;
    struct Case {
        std::string target;
        // Also sets a floor: the loop wants more than half of it, so an empty or short page cannot
        // pass as bounded.
        size_t at_most;
    };
    // On the files route limit=0 still gives a full page, though a section's log refuses it. The
    // second limit is the largest signed 64-bit value. The line limits far exceed the lines in the
    // file, about 17,000 of 1,024 bytes each, so the byte bound is what ends the page. The last
    // case holds a single overlong line, and its 64 spare bytes leave room for the cut marker.
    const Case cases[] = {
        {P + "LOG0000001/files/tasklog.log?limit=0", static_cast<size_t>(page_max)},
        {P + "LOG0000001/files/tasklog.log?limit=9223372036854775807", static_cast<size_t>(page_max)},
        {S1 + "1/log?limit=99999999999", static_cast<size_t>(page_max)},
        {S1 + "1/logline?offset=0&limit=100000000", static_cast<size_t>(page_max)},
        {P + "LOG0000001/filelines/tasklog.log?limit=100000000", static_cast<size_t>(page_max)},
        {P + "LOG0000001/filelines/logs/oneline.log?limit=2", korvex::log::commands::kMaxLineBytes + 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto page = get_json(c.target);
        const std::string& text = page.at("file_content").as_text();
        EXPECT_LE(text.size(), c.at_most);
        EXPECT_GT(text.size(), c.at_most / 2);
    }
    auto line = get_json(P + "LOG0000001/filelines/logs/oneline.log?limit=2");
    // A last line without a line feed still counts as one line, and cutting it does not split it
    // into more.
    EXPECT_EQ(line.at("count").as_int(), 1);
    EXPECT_TRUE(line.at("file_content").as_text().ends_with(korvex::log::commands::kLineCutMarker));

    // The save is not held to the page bound: the log_size of -1 makes its window the whole file,
    // and all 17 MiB must arrive.
    auto saved = get(S1 + "1/log_save");
    EXPECT_EQ(saved.status, 200);
    // On failure only the two sizes are printed, not both texts.
    EXPECT_TRUE(saved.body == big) << saved.body.size() << " bytes of " << big.size();
}

}  // namespace
