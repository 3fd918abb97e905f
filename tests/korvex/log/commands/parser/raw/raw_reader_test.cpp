/*
 * Pins down what the raw reader gives when there are no results to parse: a complete meta block, a
 * zero summary and no scripts. The fixture puts a reader over an empty temporary directory that
 * poses as a zip, while the last test reaches the same reader through the registry and a real zip.
 * Whole blocks are compared as JSON text, so the order of keys matters as well as their values.
 */
#include "korvex/log/commands/parser/raw/raw_reader.hpp"

#include <gtest/gtest.h>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "runtime/fs/user.hpp"
#include "runtime/json/json.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserOptions;
using korvex::log::commands::parser::RawReader;
using runtime::Value;
using support::run_loop;

std::string dump(const Value& v) { return runtime::json::dumps(v); }

struct RawTest : testing::Test {
    support::TempDir dir;
    korvex::test::DirArchive archive{dir.path(), "/data/results/job 1.zip"};
    // Builds a new reader on each call, which lets a test parse the same directory twice and
    // compare the two results.
    std::shared_ptr<BaseResultsParser> parse(ParserOptions options = {}) {
        auto reader = std::make_shared<RawReader>(archive, std::move(options));
        return run_loop(reader->parse());
    }
};

TEST_F(RawTest, EmptyJobWithItsMetaAndZeroSummary) {
    auto result = parse();
    // The login name differs between machines, so it is looked up and spliced into the expected
    // JSON.
    const std::string user = runtime::fs::login_name();
    EXPECT_EQ(dump(result->meta),
              R"({"suite_name": "", "result_id": "", "result_format": "raw", "submitter": "", "user": ")" + user +
                  R"(", "testbed": "", "run_time": "", "start_time": null, "stop_time": null, "tovk_tree": "", )"
                  R"("exec_host": "", "archive_location": "/data/results/job 1.zip", "related_id": "N/A", )"
                  R"("component": "N/A", "branch": "N/A", "created_by": "", "job": "", "meta_info": {}})");
    EXPECT_EQ(dump(result->summary),
              R"({"pass": 0, "passx": 0, "fail": 0, "abort": 0, "block": 0, "skip": 0, "error": 0, )"
              R"("total_tasks": 0, "applicable_tasks": 0})");
    EXPECT_EQ(result->scripts.size(), 0u);
    EXPECT_EQ(result->get_section("1"), nullptr);
    // Identity, not equality: the entry inside meta and the result's own member must be one
    // object.
    EXPECT_TRUE(result->meta.at("meta_info").same_object(result->meta_info));

    // A second parse must give equal content in separate objects; a shared default would let a
    // change to one job's meta or summary show up in another's.
    auto again = parse();
    EXPECT_EQ(dump(again->results), dump(result->results));
    EXPECT_FALSE(again->meta.same_object(result->meta));
    EXPECT_FALSE(again->summary.same_object(result->summary));
}

TEST_F(RawTest, CopiesTheConstructorsIdentifiers) {
    ParserOptions options;
    options.result_id = "LOG0000007";
    options.related_id = "r";
    options.component = "c";
    options.branch = "b";
    options.created_by = "ci";
    options.meta_info = runtime::json::loads(R"({"k": 1})");
    auto meta = parse(options)->meta;
    EXPECT_EQ(meta.at("result_id"), Value("LOG0000007"));
    EXPECT_EQ(meta.at("created_by"), Value("ci"));
    EXPECT_EQ(dump(meta.at("meta_info")), R"({"k": 1})");
    EXPECT_EQ(meta.at("branch"), Value("b"));
}

// The registry's last entry opens an archive of task logs alone, whose files are still served.
TEST(RawArchive, AnArchiveOfTaskLogsOpensAsAnEmptyJob) {
    // The registry has to be filled before parse_archive can walk it.
    korvex::log::commands::parser::init();
    support::TempDir tmp;
    const std::string zip = (tmp.path() / "job.zip").string();
    support::ZipBuilder().file("TaskLog.main", "line one\n").file("notes/readme.txt", "hi").write(zip);
    korvex::log::commands::Archive archive(zip);
    auto result = run_loop(archive.parse_archive());
    EXPECT_EQ(archive._result_parser, "raw");
    EXPECT_EQ(result->meta.at("result_format"), Value("raw"));
    // The location is the real path of the zip here, not the fixed one the fixture hands out.
    EXPECT_EQ(result->meta.at("archive_location"), Value(zip));
    Value page = run_loop(archive.read_file("TaskLog.main"));
    // Searches the dumped page for the text, so the check does not depend on how the page lays out
    // its lines.
    EXPECT_NE(dump(page).find("line one"), std::string::npos);
}

}  // namespace
