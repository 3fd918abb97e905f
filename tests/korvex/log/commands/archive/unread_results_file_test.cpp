// An archive that opens as an empty job tells in its result answer why: no results file was
// found, or the one found could not be read and the reader's reason. Readable results carry
// neither field. A reason names the member and the line a reader stopped at, never the viewer's
// extraction directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "korvex/log/commands/archive/unread_reason.hpp"
#include "korvex/log/commands/parser/xunit/xunit_producer_support.hpp"
#include "runtime/json/json.hpp"
#include "runtime/error.hpp"
#include "support/build_paths.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/served_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

using runtime::Value;

std::string robot_fixture(const std::string& name) {
    return support::read_file(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/robot/" + name);
}

// The first `lines` lines of `text`, the last one cut in its middle, as a job killed while writing
// leaves its report.
std::string cut_at_line(const std::string& text, size_t lines) {
    size_t start = 0;
    for (size_t n = 1; n < lines; ++n) start = text.find('\n', start) + 1;
    const size_t end = text.find('\n', start);
    return text.substr(0, start + (end - start) / 2);
}

std::string first_half(const std::string& text) { return text.substr(0, text.size() / 2); }

TEST(UnreadResultsFile, TheResultAnswerSaysWhatWasNotRead) {
    struct Case {
        std::string label;
        std::function<void(support::ZipBuilder&)> build;
        std::string format;
        Value results_file, results_file_error;  // null for both when not expected as keys either
        bool carried;
    };
    const Case cases[] = {
        {"Robot Framework 7 output (schema 5)",
         [](support::ZipBuilder& b) { b.file("output.xml", robot_fixture("rf7-file.xml")).file("log.html", "<html/>"); },
         "raw", Value("output.xml"),
         Value("Robot Framework output schema 5 is not supported (schema 4 and older are)"), true},
        {"no results file",
         [](support::ZipBuilder& b) { b.file("TaskLog.main", "line one\n").file("logs/device.log", "x\n"); }, "raw",
         Value(), Value(), true},
        {"readable Robot output",
         [](support::ZipBuilder& b) { b.file("output.xml", robot_fixture("rf6-file.xml")); }, "robot", Value(),
         Value(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        support::TempDir tmp;
        support::ZipBuilder builder;
        c.build(builder);
        builder.write(tmp / "job.zip");
        support::ServedArchive served(tmp / "job.zip", tmp.path());
        const Value answer = served.results();
        ASSERT_TRUE(answer.is_map());
        const Value& meta = answer.at("meta");
        EXPECT_EQ(meta.at("result_format"), Value(c.format));
        EXPECT_EQ(meta.contains("results_file"), c.carried) << runtime::json::dumps(meta);
        EXPECT_EQ(meta.contains("results_file_error"), c.carried) << runtime::json::dumps(meta);
        if (!c.carried) continue;
        EXPECT_EQ(meta.at("results_file"), c.results_file);
        EXPECT_EQ(meta.at("results_file_error"), c.results_file_error);
    }
}

TEST(UnreadResultsFile, ACutOffResultsFileIsNamedByItsMemberAndLine) {
    support::TempDir tmp;
    const std::string gtest_report = tmp / "gtest.xml";
    xunit_test::run({std::string(KORVEX_TEST_BIN_DIR) + "/xunit-producer-gtest", "--gtest_output=xml:" + gtest_report},
                    tmp.path());
    const std::string native = runtime::json::dumps(support::make_native_report({.sections = 4}).document);
    const std::string legacy = support::read_file(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/legacy_xml/numbering.xml");
    struct Case {
        std::string member, cut, reason_start;
    };
    // Each reader's reason for its results file cut off: the XML readers' name the member and
    // line; the JSON and YAML loaders' name only a place in the text they were given.
    const Case cases[] = {
        {"ResultsDetails.xml", cut_at_line(legacy, 34), "ResultsDetails.xml, line 34: "},
        {"xunit.xml", first_half(support::read_file(gtest_report)), "xunit.xml, line "},
        {"output.xml", first_half(robot_fixture("rf6-file.xml")), "output.xml, line "},
        {"results.json", first_half(native), "invalid JSON: "},
        {"CleanResultsDetails.yaml", "initinfo:\n  resultid: \"8123\"\n  submitter: [alice,\n", "while parsing "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const std::string zip = tmp / ("cut-" + c.member + ".zip");
        support::ZipBuilder().file(c.member, c.cut).write(zip);
        support::ServedArchive served(zip, tmp.path());
        const Value answer = served.results();
        ASSERT_TRUE(answer.is_map());
        const Value& meta = answer.at("meta");
        ASSERT_EQ(meta.at("results_file"), Value(c.member)) << runtime::json::dumps(meta);
        const std::string reason = meta.at("results_file_error").as_text();
        EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason;
        EXPECT_GT(reason.size(), c.reason_start.size()) << reason;
        EXPECT_EQ(reason.find(korvex::log::commands::TEMP_DIR_PREFIX), std::string::npos) << reason;
    }
}

// A results file the machine refuses to read (access denied, an I/O error) says nothing of what it
// holds: the parse fails with that error, the list row is errored, and nothing is kept, so that
// once the file can be read the result is the right one, never an empty job kept from before.
TEST(UnreadResultsFile, AResultsFileTheMachineRefusesIsAnErrorNeverAnEmptyJob) {
    korvex::log::commands::parser::init();
    using korvex::log::commands::Archive;
    using korvex::log::commands::ArchiveCatalog;
    using korvex::log::commands::parser::FILE2PARSER;
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    const std::string zip = tmp / "native.zip";
    auto report = support::make_native_report({.sections = 3, .job_name = "native job"});
    support::ZipBuilder().file("results.json", runtime::json::dumps(report.document)).file("notes.txt", "n").write(zip);
    // The native reader, refused its results file while `refusal` is set: what opening it at mode
    // 000 does to a user who is not root, or a failing disk.
    int refusal = 0;
    std::vector<korvex::log::commands::parser::ParserEntry> registry = FILE2PARSER();
    ASSERT_EQ(registry.front().file_name, "results.json");
    registry.front().make = [&refusal, native = registry.front().make](auto& archive, const auto& options) {
        if (refusal) runtime::raise_os_error((archive.dir / "results.json").string(), refusal);
        return native(archive, options);
    };
    for (const int err : {EACCES, EPERM, EIO}) {
        SCOPED_TRACE(err);
        ArchiveCatalog catalog(
            [&registry](const std::filesystem::path& p) {
                auto archive = std::make_shared<Archive>(p);
                archive->registry = &registry;
                return archive;
            },
            /*index=*/false);
        const std::string id = catalog.add_archive(zip);
        refusal = err;
        for (int ask = 0; ask < 2; ++ask) {
            try {
                support::run_loop(catalog.get_results(id));
                ADD_FAILURE() << "parsed while refused";
            } catch (const runtime::OSError& e) {
                EXPECT_EQ(e.error_number(), err);
            }
            const Value rows = support::run_loop(catalog.get_archives());
            EXPECT_EQ(rows.at("results").as_list().at(0).at("status"), Value("errored"));
        }
        refusal = 0;
        const auto parsed = support::run_loop(catalog.get_results(id));
        EXPECT_EQ(parsed->results.at("meta").at("result_format"), Value("yaml"));
        EXPECT_EQ(parsed->results.at("meta").at("job"), Value("native job"));
    }
}

TEST(UnreadResultsFile, AReasonNamesMembersWhereItNamedTheExtractionDirectory) {
    const std::string dir = "/tmp/korvex.logviewer.7.AbCdEf";
    const std::pair<std::string, std::string> cases[] = {
        {dir + "/ResultsDetails.xml:34: Extra content at the end of the document",
         "ResultsDetails.xml, line 34: Extra content at the end of the document"},
        {dir + "/output.xml: no root element", "output.xml: no root element"},
        {"[Errno 21] Is a directory: '" + dir + "/xunit.xml'", "[Errno 21] Is a directory: 'xunit.xml'"},
        {dir + "/a.xml:3: x " + dir + "/b.xml:4: y", "a.xml, line 3: x b.xml, line 4: y"},
        // A colon not followed by a line number, a look-alike directory and no path at all stay.
        {dir + "/x.xml:: z", "x.xml:: z"},
        {dir + "X/x.xml:1: z", dir + "X/x.xml:1: z"},
        {"invalid JSON: incomplete JSON at char 823", "invalid JSON: incomplete JSON at char 823"},
    };
    for (const auto& [reason, shown] : cases) {
        EXPECT_EQ(korvex::log::commands::reason_in_archive_terms(reason, dir), shown);
        EXPECT_EQ(korvex::log::commands::reason_in_archive_terms(reason, dir + "/"), shown);
    }
}

}  // namespace
