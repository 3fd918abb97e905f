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
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::Archive;
using korvex::log::commands::ArchiveBase;
using korvex::log::commands::ArchiveCatalog;
using korvex::log::commands::KeptModels;
using korvex::log::commands::estimated_bytes;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserOptions;
using runtime::Value;
using support::run_loop;

// An archive whose kept model is only a size. It counts how often that size is read: what a use
// of the KeptModels costs for each archive it looks at.
class SizedArchive : public ArchiveBase {
public:
    runtime::aio::Task<void> extract_archive() override { co_return; }
    using ArchiveBase::parse_archive;
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse_archive(bool, ParserOptions) override {
        co_return nullptr;
    }
    uint64_t kept_model_bytes() const override {
        ++looks;
        return bytes;
    }
    bool drop_kept_model() override {
        if (held) return false;
        keep(0);
        return true;
    }
    // A model of `n` bytes kept from now on (0: none), as a parse or a removed directory leaves it.
    void keep(uint64_t n) {
        bytes = n;
        kept_model_changed();
    }

    uint64_t bytes = 0;
    bool held = false;  // a request still holds the model
    mutable int looks = 0;
};

// Which of `archives` keep a model, as a string of 0s and 1s.
std::string kept_of(const std::vector<std::unique_ptr<SizedArchive>>& archives) {
    std::string out;
    for (const auto& a : archives) out += a->bytes > 0 ? '1' : '0';
    return out;
}

std::vector<std::unique_ptr<SizedArchive>> sized_archives(size_t count) {
    std::vector<std::unique_ptr<SizedArchive>> archives;
    for (size_t i = 0; i < count; ++i) archives.push_back(std::make_unique<SizedArchive>());
    return archives;
}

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

// Steps on three archives of 100 bytes and what is kept after each: the least recently used go
// first; the archive just used stays even alone over the budget; a held model stays and goes on a
// later use; a model that goes, grows or comes outside a use counts at once, and one that came
// back after going takes a place only at its next use.
TEST(KeptModels, TheTotalAndTheOrderFollowEveryChange) {
    struct Step {
        const char* what;
        std::function<void(KeptModels&, std::vector<std::unique_ptr<SizedArchive>>&)> run;
        const char* kept;
        uint64_t total;
    };
    auto use = [](size_t i) {
        return [i](KeptModels& k, std::vector<std::unique_ptr<SizedArchive>>& a) {
            if (a[i]->bytes == 0) a[i]->keep(100);  // parsed again
            k.used(*a[i]);
        };
    };
    auto set = [](size_t i, uint64_t n) {
        return [i, n](KeptModels&, std::vector<std::unique_ptr<SizedArchive>>& a) { a[i]->keep(n); };
    };
    auto hold = [](size_t i, bool held) {
        return [i, held](KeptModels&, std::vector<std::unique_ptr<SizedArchive>>& a) { a[i]->held = held; };
    };
    auto budget = [](uint64_t n) { return [n](KeptModels& k, std::vector<std::unique_ptr<SizedArchive>>&) { k.budget_bytes = n; }; };
    const Step steps[] = {
        {"use 0", use(0), "100", 100},
        {"use 1", use(1), "110", 200},
        {"use 0 again: 1 is the least recently used", use(0), "110", 200},
        {"use 2: 1 goes", use(2), "101", 200},
        {"0 held, use 1: 0 stays, 2 goes", [&](auto& k, auto& a) { hold(0, true)(k, a); use(1)(k, a); }, "110", 200},
        {"0 let go by its request, use 2: 0 goes now", [&](auto& k, auto& a) { hold(0, false)(k, a); use(2)(k, a); },
         "011", 200},
        {"1's directory removed: its model goes at once", set(1, 0), "001", 100},
        {"1 parsed again outside a use: no place yet", set(1, 100), "011", 100},
        {"2 parsed again, larger: counted at once", set(2, 160), "011", 160},
        {"use 1: over the budget, 2 is the least recently used", use(1), "010", 100},
        {"a budget below one model", budget(50), "010", 100},
        {"use 0: the archive just used stays alone", use(0), "100", 100},
        {"use 0 with no model: it takes no place", [&](auto& k, auto& a) { a[0]->keep(0); k.used(*a[0]); }, "000", 0},
    };
    KeptModels kept(250);
    auto archives = sized_archives(3);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run(kept, archives);
        EXPECT_EQ(kept_of(archives), step.kept);
        EXPECT_EQ(kept.total_bytes(), step.total);
    }
}

// A use looks at the archive used and at those it lets go, not at every archive that keeps a model.
TEST(KeptModels, AUseLooksAtNoArchiveItLeavesAlone) {
    constexpr size_t kArchives = 2000;
    auto archives = sized_archives(kArchives);
    KeptModels kept(1500 * 100);
    for (auto& a : archives) {
        a->keep(100);
        kept.used(*a);
    }
    // The first 500 went, least recently used first.
    EXPECT_EQ(kept_of(archives), std::string(500, '0') + std::string(1500, '1'));
    EXPECT_EQ(kept.total_bytes(), 1500u * 100);

    auto looks_elsewhere = [&](size_t used) {
        int n = 0;
        for (size_t i = 0; i < kArchives; ++i) n += i == used ? 0 : archives[i]->looks;
        return n;
    };
    for (size_t used : {size_t{1999}, size_t{1000}, size_t{700}}) {
        SCOPED_TRACE(used);
        for (auto& a : archives) a->looks = 0;
        kept.used(*archives[used]);
        EXPECT_EQ(looks_elsewhere(used), 0);
    }
    // One more model than fits: the one least recently used goes (archive 500), and a use looks
    // at no more than that one.
    for (auto& a : archives) a->looks = 0;
    archives[0]->keep(100);
    kept.used(*archives[0]);
    EXPECT_LE(looks_elsewhere(0), 1);
    EXPECT_EQ(archives[500]->bytes, 0u);
    EXPECT_EQ(archives[501]->bytes, 100u);
    EXPECT_EQ(kept.total_bytes(), 1500u * 100);
}

// The total follows a real archive's model when it goes outside a use: let go by a caller, or
// forgotten because the archive's directory was removed (found by a file read, not a parse).
TEST(KeptModels, TheTotalFollowsAModelThatGoesOutsideAUse) {
    korvex::log::commands::parser::init();
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    ArchiveCatalog catalog([](const fs::path& p) { return std::make_shared<Archive>(p); }, /*index=*/false);
    std::vector<std::string> ids;
    for (const char* job : {"a", "b", "c"}) {
        auto report = support::make_native_report({.sections = 30, .job_name = job});
        const fs::path zip = tmp / (std::string(job) + ".zip");
        support::ZipBuilder().file("results.json", runtime::json::dumps(report.document)).write(zip.string());
        ids.push_back(catalog.add_archive(zip));
        run_loop(catalog.get_results(ids.back()));
    }
    auto archive = [&](int i) { return run_loop(catalog.get_archive(ids[i])); };
    auto sum = [&] {
        uint64_t total = 0;
        for (const auto& [id, a] : catalog.archive_index()) total += a->kept_model_bytes();
        return total;
    };
    ASSERT_GT(archive(0)->kept_model_bytes(), 0u);
    EXPECT_EQ(catalog.kept_models().total_bytes(), sum());

    ASSERT_TRUE(archive(1)->drop_kept_model());
    EXPECT_EQ(archive(1)->kept_model_bytes(), 0u);
    EXPECT_EQ(catalog.kept_models().total_bytes(), sum());

    fs::remove_all(archive(2)->dir);
    run_loop(archive(2)->listdir());
    // Its model went with the directory.
    EXPECT_FALSE(archive(2)->keeps_model(archive(2)->results));
    EXPECT_EQ(archive(2)->kept_model_bytes(), 0u);
    EXPECT_EQ(catalog.kept_models().total_bytes(), sum());
    EXPECT_EQ(catalog.kept_models().total_bytes(), archive(0)->kept_model_bytes());
}

// The names of an archive's members, kept so that a name it lacks costs no read of the zip file,
// are kept apart from the models: a results list of archives with many members never pushes a
// model out, and a later page parses nothing again.
TEST(KeptModels, MemberNamesNeverPushAModelOut) {
    korvex::log::commands::parser::init();
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    ArchiveCatalog catalog([](const fs::path& p) { return std::make_shared<Archive>(p); }, /*index=*/false);
    auto report = support::make_native_report({.sections = 30, .job_name = "native"});
    const fs::path native = tmp / "native.zip";
    support::ZipBuilder().file("results.json", runtime::json::dumps(report.document)).write(native.string());
    catalog.add_archive(native);
    // Archives of many long member names and no results file: each a job without results.
    support::ZipBuilder many;
    for (int i = 0; i < 400; ++i) many.file("logs/" + std::string(200, 'n') + "/member-" + std::to_string(i), "");
    for (int i = 0; i < 10; ++i) {
        const fs::path zip = tmp / ("many-" + std::to_string(i) + ".zip");
        many.write(zip.string());
        catalog.add_archive(zip);
    }
    // Room for the models, not for the names besides them.
    run_loop(catalog.get_archives({}, 0, 100));
    uint64_t models = 0;
    for (const auto& [id, a] : catalog.archive_index()) models += estimated_bytes(a->results->results) + a->results->held_bytes();
    catalog.kept_models().budget_bytes = models + models / 10;

    std::vector<const BaseResultsParser*> parsed;
    for (int page = 0; page < 3; ++page) {
        SCOPED_TRACE(page);
        const Value listed = run_loop(catalog.get_archives({}, 0, 100));
        ASSERT_EQ(listed.at("results").as_list().size(), 11u);
        for (const auto& [id, a] : catalog.archive_index()) EXPECT_TRUE(a->keeps_model(a->results)) << id;
        std::vector<const BaseResultsParser*> now;
        for (const auto& [id, a] : catalog.archive_index()) now.push_back(a->results.get());
        // The same models: nothing was parsed again.
        if (page > 0) {
            EXPECT_EQ(now, parsed);
        }
        parsed = now;
        EXPECT_LE(catalog.kept_models().total_bytes(), catalog.kept_models().budget_bytes);
    }
    // The names are still known with the zip files gone: none was let go.
    for (const auto& [id, a] : catalog.archive_index()) {
        fs::rename(a->file, a->file.string() + ".aside");
        const auto names = run_loop(std::dynamic_pointer_cast<Archive>(a)->member_names());
        EXPECT_EQ(names->size(), a->file.filename() == "native.zip" ? 1u : 400u) << id;
    }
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
    const auto archive = run_loop(catalog.get_archive(id));
    EXPECT_EQ(archive->kept_model_bytes(), estimated_bytes(parsed->results) + robot->sections_dict->bytes() +
                                               robot->message_index->bytes());
}

}  // namespace
