/*
 * Checks how the archive catalog hands out ids, finds archives again, and lists them in pages.
 * Most tests use a fixture whose factory builds counting doubles, so they can see how often an
 * archive was parsed and make a parse fail at will; the paths they register need not exist. One
 * test uses real archives and zip files to follow a kept model, and another points the global
 * configuration at a directory to test the search. Adding an archive comes first in each lookup or
 * listing, since ids are given out in order of registration.
 */
#include "korvex/log/commands/archive/archive_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "korvex/configuration/configuration.hpp"
#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "support/dir_archive.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::ArchiveCatalog;
using korvex::test::DirArchive;
using runtime::Value;
using support::run_loop;

// A double whose parse succeeds while `fail` is false and no `failure` is set, and counts its
// parses.
class CountingArchive : public DirArchive {
public:
    using DirArchive::DirArchive;
    int parses = 0;
    bool fail = false;
    std::exception_ptr failure;
    runtime::aio::Task<std::shared_ptr<korvex::log::commands::parser::BaseResultsParser>> parse_archive(
        bool result_store, korvex::log::commands::parser::ParserOptions options) override {
        // Counted before the failure checks, so a failed attempt counts as a parse too.
        ++parses;
        if (failure) std::rethrow_exception(failure);
        if (fail) throw runtime::RuntimeError("Result " + file.string() + " could not be parsed");
        auto parse = DirArchive::parse_archive(result_store, std::move(options));
        co_return co_await std::move(parse);
    }
};

// The reader's id, 123456, cannot be mistaken for a catalog id, so a test can tell which of the
// two an entry shows. The job name is pasted into the JSON text unescaped and must not contain
// quotes or backslashes.
Value result_mapping(const std::string& job) {
    return runtime::json::loads(R"({"meta": {"name": ")" + job +
                                R"(", "result_id": "123456"}, "summary": {"pass": 1}, "scripts": []})");
}

class Catalog : public ::testing::Test {
protected:
    support::TempDir dir;
    // Archives in the order the factory made them: made[0] belongs to LOG0000001, made[1] to
    // LOG0000002. It is declared before the catalog, whose factory appends to it, and so outlives
    // it.
    std::vector<std::shared_ptr<CountingArchive>> made;
    ArchiveCatalog catalog{[this](const fs::path& path) {
                               auto archive = std::make_shared<CountingArchive>(dir.path(), path);
                               // The job is named after the file, so /d/job.zip gives "job".
                               archive->stored_result = result_mapping(path.stem().string());
                               made.push_back(archive);
                               return archive;
                           },
                           /*index=*/false};

    std::vector<std::string> ids_of(const Value& page) {
        std::vector<std::string> ids;
        for (const auto& entry : page.at("results").as_list()) ids.push_back(entry.at("result_id").as_text());
        return ids;
    }
};

TEST(ResultId, PaddedToSevenDigitsThenWritten) {
    struct Case {
        int64_t counter;
        const char* want;
    };
    // Seven digits is a minimum width: the last case grows to eight digits and is not cut or
    // wrapped.
    const Case cases[] = {{1, "LOG0000001"}, {42, "LOG0000042"}, {9999999, "LOG9999999"}, {10000000, "LOG10000000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        EXPECT_EQ(korvex::log::commands::format_result_id(c.counter), c.want);
    }
}

TEST_F(Catalog, SamePathKeepsItsIdOtherSpellingsDoNot) {
    EXPECT_EQ(catalog.add_archive("/data/a.zip"), "LOG0000001");
    EXPECT_EQ(catalog.add_archive("/data/b.zip"), "LOG0000002");
    EXPECT_EQ(catalog.add_archive("/data/b.zip"), "LOG0000002");
    // The index is the number the next new archive will get, so adding b.zip twice moves it on
    // only once. The factory is not called for the repeat either.
    EXPECT_EQ(catalog.cur_index(), 3);
    EXPECT_EQ(made.size(), 2u);
    EXPECT_EQ(catalog.add_archive("data/a.zip"), "LOG0000003");  // relative: a second entry
    // The map by id and the map by path must stay the same size, one entry in each for every
    // archive.
    EXPECT_EQ(catalog.rev_archive_lookup().size(), catalog.archive_index().size());
}

TEST_F(Catalog, LookupsCompareIdsExactly) {
    catalog.add_archive("/data/a.zip");
    struct Case {
        const char* id;
        bool exists;
    };
    // Ids are compared as text: a shorter number or another letter case is not normalized to the
    // registered id.
    const Case cases[] = {{"LOG0000001", true}, {"LOG1", false}, {"log0000001", false}, {"LOG0000002", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(run_loop(catalog.archive_exists(c.id)), c.exists);
    }
    EXPECT_EQ(run_loop(catalog.get_archive("LOG0000001")), made[0]);
    EXPECT_THROW(run_loop(catalog.get_archive("LOG0000002")), runtime::KeyError);
    EXPECT_THROW(run_loop(catalog.get_results("LOG0000002")), runtime::KeyError);
}

// The factory throws before anything is recorded, so both maps stay empty and the number 1 is not
// used up.
TEST_F(Catalog, FailedConstructionRegistersNothing) {
    ArchiveCatalog failing([](const fs::path&) -> ArchiveCatalog::ArchivePtr { throw runtime::OSError("no tmp"); },
                           false);
    EXPECT_THROW(failing.add_archive("/data/a.zip"), runtime::OSError);
    EXPECT_EQ(failing.cur_index(), 1);
    EXPECT_TRUE(failing.archive_index().empty());
    EXPECT_TRUE(failing.rev_archive_lookup().empty());
}

TEST_F(Catalog, GetResultsParsesEveryTime) {
    catalog.add_archive("/data/a.zip");
    auto first = run_loop(catalog.get_results("LOG0000001"));
    auto second = run_loop(catalog.get_results("LOG0000001"));
    EXPECT_EQ(made[0]->parses, 2);
    // Each call yields a new result object, and the archive keeps the latest one.
    EXPECT_NE(first, second);
    EXPECT_EQ(second, made[0]->results);
}

TEST_F(Catalog, PagesNewestFirstWithWindow) {
    for (const char* path : {"/d/a.zip", "/d/b.zip", "/d/c.zip"}) catalog.add_archive(path);
    struct Case {
        int64_t offset, limit;
        std::vector<std::string> ids;
    };
    // Positions count from the newest, so offset 1 with limit 1 is the middle archive, LOG0000002.
    // Offset 1 with limit -1 ends at position 0, before its start, and is an empty page rather
    // than an error.
    const Case cases[] = {
        {0, 10, {"LOG0000003", "LOG0000002", "LOG0000001"}},
        {1, 1, {"LOG0000002"}},
        {2, 10, {"LOG0000001"}},
        {5, 10, {}},
        {0, 0, {}},
        {1, -1, {}},
        // Windows past the largest position saturate instead of overflowing.
        {INT64_MAX, 1, {}},
        {1, INT64_MAX, {"LOG0000002", "LOG0000001"}},
        {INT64_MAX, INT64_MAX, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "," << c.limit);
        // Starts each window from zero, so that the sum below shows that only the archives inside
        // the window were parsed. The page's count still gives all three.
        for (auto& archive : made) archive->parses = 0;
        Value page = run_loop(catalog.get_archives({}, c.offset, c.limit));
        EXPECT_EQ(page.at("count"), Value(3));
        EXPECT_EQ(ids_of(page), c.ids);
        int parses = 0;
        for (auto& archive : made) parses += archive->parses;
        EXPECT_EQ(parses, static_cast<int>(c.ids.size()));
    }
}

// The catalog's id takes the place of the reader's in the listed entry, and the status is added at
// the end; this must happen on a copy, not in the parsed result's meta.
TEST_F(Catalog, CompletedEntryIsTheOverviewWithIdAndStatus) {
    catalog.add_archive("/d/job.zip");
    Value page = run_loop(catalog.get_archives());
    EXPECT_EQ(runtime::json::dumps(page),
              R"({"count": 1, "results": [{"name": "job", "result_id": "LOG0000001", "summary": {"pass": 1}, )"
              R"("status": "completed"}]})");
    // The parsed result's own meta keeps the reader's id.
    EXPECT_EQ(made[0]->results->meta.at("result_id"), Value("123456"));
}

// An archive that keeps its model is listed from the entry made at its first listing, until its
// zip file changes: then its new model is listed anew.
TEST(CatalogOfArchives, AKeptModelIsListedFromTheEntryMadeForIt) {
    korvex::log::commands::parser::init();
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    const fs::path zip = tmp / "job.zip";
    // Writes to the same path each time, so the second call replaces the zip file behind an id
    // that is already registered.
    auto write = [&](const char* job) {
        auto report = support::make_native_report({.sections = 3, .job_name = job});
        support::ZipBuilder().file("results.json", runtime::json::dumps(report.document)).write(zip.string());
    };
    write("first");
    ArchiveCatalog catalog([](const fs::path& p) { return std::make_shared<korvex::log::commands::Archive>(p); },
                           /*index=*/false);
    const std::string id = catalog.add_archive(zip);
    // Every call asks for a fresh page, so two calls show whether the catalog reuses an entry.
    auto entry = [&] { return run_loop(catalog.get_archives()).at("results").as_list().at(0); };

    const Value listed = entry();
    EXPECT_EQ(listed.at("result_id").as_text(), id);
    EXPECT_EQ(listed.at("status").as_text(), "completed");
    // Compares the addresses of the maps, not their contents. The listed value keeps its map
    // alive, so a new map could not turn up at the same address by chance.
    EXPECT_EQ(&entry().as_map(), &listed.as_map());  // not made again

    // Taken as text before the file changes, to show later that relisting did not alter an entry
    // already handed out.
    const std::string first = runtime::json::dumps(listed);
    write("second job");  // another zip file: parsed again, into a new model
    const Value relisted = entry();
    EXPECT_NE(&relisted.as_map(), &listed.as_map());
    EXPECT_EQ(relisted.at("result_id").as_text(), id);
    EXPECT_EQ(runtime::json::dumps(listed), first);  // the first page's entry left as it was
}

TEST_F(Catalog, ErroredEntriesAndEarlierResults) {
    for (const char* path : {"/d/never.zip", "/d/once.zip", "/d/good.zip"}) catalog.add_archive(path);
    run_loop(catalog.get_results("LOG0000002"));  // parses once, then breaks
    // From here on the first archive has never been parsed and the second has one good result to
    // fall back on.
    made[0]->fail = true;
    made[1]->fail = true;
    Value page = run_loop(catalog.get_archives());
    const auto& entries = page.at("results").as_list();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at("status"), Value("completed"));
    EXPECT_EQ(entries[1].at("status"), Value("completed"));  // the earlier result still shows
    // Pages run newest first, so the last entry is the first archive added. With no result to draw
    // on, it holds only its id, its location and the status.
    EXPECT_EQ(runtime::json::dumps(entries[2]),
              R"({"result_id": "LOG0000001", "archive_location": "/d/never.zip", "status": "errored"})");
}

// Whatever a parse fails of, an archive the user may not read or one read when no descriptor or
// memory was left, it is that archive's entry: errored, or completed from its earlier result. No
// archive fails the page.
TEST_F(Catalog, NoArchiveFailsThePage) {
    // Passes the error number both in the text and as the error's own code, as the cases differ
    // only by that.
    const auto os_error = [](int err) {
        return std::make_exception_ptr(runtime::OSError("[Errno " + std::to_string(err) + "] 'x.zip'", err));
    };
    // The last cause is a plain standard exception rather than a runtime error, so handling only
    // the runtime's own types would not be enough.
    const std::pair<const char*, std::exception_ptr> causes[] = {
        {"access refused", os_error(EACCES)}, {"not permitted", os_error(EPERM)},
        {"no descriptor left", os_error(EMFILE)}, {"none in the system", os_error(ENFILE)},
        {"an I/O error", os_error(EIO)},         {"try again", os_error(EAGAIN)},
        {"no memory", std::make_exception_ptr(std::bad_alloc())},
    };
    for (const char* path : {"/d/never.zip", "/d/once.zip", "/d/good.zip"}) catalog.add_archive(path);
    run_loop(catalog.get_results("LOG0000002"));
    for (const auto& [cause, failure] : causes) {
        SCOPED_TRACE(cause);
        // Both archives fail with the same error; the third is left alone and must still complete.
        made[0]->failure = made[1]->failure = failure;
        Value page;
        ASSERT_NO_THROW(page = run_loop(catalog.get_archives()));
        std::vector<std::string> statuses;
        for (const Value& entry : page.at("results").as_list()) statuses.push_back(entry.at("status").as_text());
        EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "completed", "errored"}));
        // Only the listing absorbs the failure. Asking for that one result directly still raises
        // it.
        EXPECT_THROW(run_loop(catalog.get_results("LOG0000001")), std::exception) << "its own result answers the error";
    }
}

TEST_F(Catalog, NegativeWindowIsRefusedBeforeParsing) {
    catalog.add_archive("/d/a.zip");
    EXPECT_THROW(run_loop(catalog.get_archives({}, -1, 10)), runtime::ValueError);
    // What is refused is a window whose end is negative: 1 - 5 = -4 raises the error, while 1 - 1
    // = 0 is allowed and gives an empty page.
    EXPECT_THROW(run_loop(catalog.get_archives({}, 1, -5)), runtime::ValueError);
    // The window is checked first, so a refused request costs no parsing.
    EXPECT_EQ(made[0]->parses, 0);
}

TEST_F(Catalog, ManyArchivesInOnePageAllGetParsed) {
    for (int i = 0; i < 25; ++i) catalog.add_archive("/d/" + std::to_string(i) + ".zip");
    Value page = run_loop(catalog.get_archives({}, 0, 100));
    EXPECT_EQ(page.at("results").size(), 25u);
    // Exactly one parse for each archive: none is skipped and none is repeated within the page.
    for (auto& archive : made) EXPECT_EQ(archive->parses, 1);
}

TEST_F(Catalog, IndexRegistersTheSearchOldestFirstOnce) {
    // A reference to the process-wide configuration, which other tests share; hence the copy taken
    // next and put back later.
    auto& cfg = korvex::configuration::configuration();
    const auto saved = cfg;
    fs::path root = dir.path() / "configured";
    fs::create_directories(root);
    // The newer file is created first, so the order of creation is the reverse of the order of the
    // modification times. Only the difference between the two times matters.
    for (auto [name, age] : {std::pair{"new.zip", 200}, {"old.zip", 100}}) {
        std::ofstream(root / name).put('x');
        fs::last_write_time(root / name, fs::file_time_type(std::chrono::seconds(1'700'000'000 + age)));
    }
    runtime::Map section{{"runinfo.archive", root.string()}};
    cfg = korvex::configuration::Configuration(runtime::Map{{"runvane", section}});
    catalog.index_archives();
    const size_t registered = catalog.archive_index().size();
    catalog.index_archives();  // known paths are not registered again
    // Restored before the assertion below, which would leave the test early on failure and skip
    // it.
    cfg = saved;
    EXPECT_EQ(catalog.archive_index().size(), registered);
    // Archives of this machine's own roots may come first; ours are the oldest-first pair.
    const auto& ids = catalog.rev_archive_lookup();
    ASSERT_TRUE(ids.count(root / "old.zip") && ids.count(root / "new.zip"));
    // The zero padding makes comparing ids as text follow the order of registration, up to
    // LOG9999999.
    EXPECT_LT(ids.at(root / "old.zip"), ids.at(root / "new.zip"));
}

}  // namespace
