#include "korvex/log/commands/archive/kept_models.hpp"

#include <gtest/gtest.h>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "runtime/json/json.hpp"
#include "support/build_paths.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::Archive;
using korvex::log::commands::ArchiveCatalog;
using korvex::log::commands::estimated_bytes;
using runtime::Value;
using support::run_loop;

TEST(KeptModels, EstimateGrowsWithTheDocument) {
    auto small = support::make_native_report({.sections = 2}).document;
    auto large = support::make_native_report({.sections = 200}).document;
    EXPECT_GT(estimated_bytes(small), 1000u);
    EXPECT_GT(estimated_bytes(large), 20 * estimated_bytes(small));
    // Walked side by side, long lists in runs on several threads: the same sum.
    for (unsigned threads : {1u, 4u}) EXPECT_EQ(estimated_bytes(large, threads), estimated_bytes(large));
}

// Three archives of one size, a budget for two of them: the least recently used goes, unless a
// request still holds its model, and an archive let go answers as before once parsed again.
TEST(KeptModels, AThirdArchiveLetsTheLeastRecentlyUsedGo) {
    korvex::log::commands::parser::init();  // the reader registry
    support::TempDir tmp;
    std::vector<std::string> ids;
    ArchiveCatalog catalog([](const fs::path& p) { return std::make_shared<Archive>(p); }, /*index=*/false);
    for (const char* job : {"a", "b", "c"}) {
        auto report = support::make_native_report({.sections = 300, .job_name = job});
        const fs::path zip = tmp / (std::string(job) + ".zip");
        support::ZipBuilder().file("results.json", runtime::json::dumps(report.document)).write(zip.string());
        ids.push_back(catalog.add_archive(zip));
    }
    auto archive = [&](int i) { return run_loop(catalog.get_archive(ids[i])); };
    auto answer = [&](int i) { return runtime::json::dumps(run_loop(catalog.get_results(ids[i]))->results); };
    auto kept = [&](int i) { return archive(i)->kept_model_bytes() > 0; };

    const std::string a = answer(0);
    const uint64_t one = archive(0)->kept_model_bytes();
    ASSERT_GT(one, 0u);
    catalog.kept_models().budget_bytes = one * 5 / 2;
    const std::string b = answer(1);
    EXPECT_EQ(answer(0), a);  // b is now the least recently used
    const std::string c = answer(2);
    EXPECT_TRUE(kept(0));
    EXPECT_FALSE(kept(1));
    EXPECT_EQ(archive(1)->results, nullptr);  // its memory goes with it
    EXPECT_TRUE(kept(2));
    EXPECT_LE(catalog.kept_models().total_bytes(), catalog.kept_models().budget_bytes);

    EXPECT_EQ(answer(1), b);  // parsed again: a goes
    EXPECT_FALSE(kept(0));
    EXPECT_TRUE(kept(2));

    // c is the least recently used now, but a request holds its model: b goes instead.
    auto held = run_loop(catalog.get_archive(ids[2]))->results;
    EXPECT_EQ(answer(1), b);
    EXPECT_EQ(answer(0), a);
    EXPECT_TRUE(kept(2));
    EXPECT_FALSE(kept(1));
    EXPECT_EQ(runtime::json::dumps(held->results), c);
}

// A kept model counts what its parse holds besides the result: here a Robot result's section
// index and the message index its pages read.
TEST(KeptModels, AModelCountsTheIndexesItKeeps) {
    korvex::log::commands::parser::init();
    support::TempDir tmp;
    const std::string output = support::read_file(fs::path(KORVEX_SOURCE_DIR) / "tests/fixtures/robot/rf6-file.xml");
    ASSERT_FALSE(output.empty());
    const fs::path zip = tmp / "robot.zip";
    support::ZipBuilder().file("output.xml", output).write(zip.string());
    ArchiveCatalog catalog([](const fs::path& p) { return std::make_shared<Archive>(p); }, /*index=*/false);
    const std::string id = catalog.add_archive(zip);
    const auto parsed = run_loop(catalog.get_results(id));
    const auto* robot = dynamic_cast<const korvex::log::commands::parser::RobotReader*>(parsed.get());
    ASSERT_NE(robot, nullptr);
    ASSERT_NE(robot->message_index, nullptr);
    ASSERT_TRUE(robot->sections_dict.has_value());
    EXPECT_EQ(run_loop(catalog.get_archive(id))->kept_model_bytes(),
              estimated_bytes(parsed->results) + robot->sections_dict->bytes() + robot->message_index->bytes());
}

}  // namespace
