// An archive that opens as an empty job tells in its result answer why: no results file was
// found, or the one found could not be read and the reader's reason. Readable results carry
// neither field.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/json/json.hpp"
#include "support/build_paths.hpp"
#include "support/served_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

using runtime::Value;

std::string robot_fixture(const std::string& name) {
    return support::read_file(std::string(KORVEX_SOURCE_DIR) + "/tests/fixtures/robot/" + name);
}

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

}  // namespace
