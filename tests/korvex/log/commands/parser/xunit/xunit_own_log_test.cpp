// The output log the viewer writes for an xUnit archive (failure texts, captured output) stays
// apart from the archive's files: the files listing shows only the members, a member named like
// the log is listed and served as it is, and the failed test cases still show their own texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/build_paths.hpp"
#include "support/zip_builder.hpp"
#include "xunit_fixture.hpp"
#include "xunit_producer_support.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::Value;
using xunit_test::XunitReader;

TEST(XunitOwnLog, ApartFromTheArchivesFiles) {
    support::TempDir tmp;
    const fs::path report = tmp.path() / "gtest.xml";
    xunit_test::run({std::string(KORVEX_TEST_BIN_DIR) + "/xunit-producer-gtest", "--gtest_output=xml:" + report.string()},
                    tmp.path());
    const std::string member = "ARCHIVE MEMBER CONTENT 42\n";
    // Members beside the report: none, or one named as the log was or is.
    const std::vector<std::vector<std::string>> cases = {{}, {".xunit-output.log"}, {XunitReader::OUTPUT_LOG}};
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(::testing::PrintToString(cases[k]));
        support::ZipBuilder zip;
        zip.file("xunit.xml", support::read_file(report)).file("notes.txt", "n");
        for (const std::string& name : cases[k]) zip.file(name, member);
        const fs::path path = tmp.path() / ("case-" + std::to_string(k) + ".zip");
        zip.write(path.string());
        xunit_test::ServedArchive served(path, tmp.path());

        // The result first, as a page asks: the parse writes the log before the listing extracts.
        const Value results = served.results();
        const Value& failed = results.at("scripts")[0].at("sections")[2];
        ASSERT_EQ(failed.at("result"), Value("fail"));

        const Value listing = served.files();
        std::vector<std::string> listed;
        for (const Value& entry : listing.as_list()) listed.push_back(entry.at("item_path").as_text());
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> members = {"notes.txt", "xunit.xml"};
        members.insert(members.end(), cases[k].begin(), cases[k].end());
        std::sort(members.begin(), members.end());
        EXPECT_EQ(listed, members);
        for (const std::string& name : cases[k]) {
            const auto answer = served.file(name);
            ASSERT_EQ(answer.status, 200) << answer.body;
            EXPECT_EQ(runtime::json::loads(answer.body).at("file_content"), Value(member));
        }

        const std::string log = served.log(failed).at("file_content").as_text();
        EXPECT_NE(log.find("Expected equality of these values:"), std::string::npos) << log;
        EXPECT_EQ(log.find("ARCHIVE MEMBER CONTENT"), std::string::npos) << log;
        // The log is no file of the archive: the files route does not serve it.
        const std::string own = failed.at("log_file").as_text();
        EXPECT_TRUE(own.ends_with("/" + XunitReader::OUTPUT_LOG)) << own;
        EXPECT_EQ(served.file(own).status, 404);
    }
}

}  // namespace
