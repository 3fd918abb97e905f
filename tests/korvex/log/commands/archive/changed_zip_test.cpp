// A zip file changed in place while the viewer serves it is served as one run, whole, and never
// as a lasting error. The same bytes (touched, or copied over with themselves) are the same
// archive: what a clean-up removed comes back. Other bytes leave an extraction that is there as
// it is (a lost file is gone, never taken from the other run); once the whole extraction must be
// made again (the directory was removed, or the extraction failed) the archive is taken anew from
// the file at its path, and the result, its list row, the section logs and the files all tell of
// that run.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "korvex/log/commands/parser/xunit/xunit_producer_support.hpp"
#include "runtime/fs/made_dir.hpp"
#include "runtime/json/json.hpp"
#include "support/build_paths.hpp"
#include "support/changed_on_restore.hpp"
#include "support/scoped_env.hpp"
#include "support/served_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using runtime::Value;

// What the viewer shows of a run: its format and counts, its list row, every section's log, its
// files, and the extra log.
struct Shown {
    Value format, summary, row_status, row_summary;
    std::vector<std::string> logs, files;
    int extra_status = 0;
    std::string extra;
    bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& s, std::ostream* out) {
    *out << runtime::json::dumps(s.summary) << " row " << runtime::json::dumps(s.row_status) << " "
         << s.logs.size() << " logs, " << s.files.size() << " files, extra " << s.extra_status << " " << s.extra;
}

Shown shown(const support::ServedArchive& served) {
    Shown s;
    const Value results = served.results();
    if (!results.is_map()) return s;
    s.format = results.at("meta").at("result_format");
    s.summary = results.at("summary");
    const Value row = served.listed().as_list().at(0);
    s.row_status = row.at("status");
    s.row_summary = row.get("summary");
    for (const Value& script : results.at("scripts").as_list()) {
        for (const Value& section : script.at("sections").as_list()) {
            const auto answer = served.ask("/sections/" + section.at("id").as_text() + "/log");
            const Value page = answer.status == 200 ? runtime::json::loads(answer.body) : Value();
            s.logs.push_back(std::to_string(answer.status) + " " +
                             (page.is_map() ? runtime::json::dumps(page.get("file_content")) : answer.body));
        }
    }
    const Value files = served.files();
    for (const Value& entry : files.as_list()) s.files.push_back(entry.at("item_path").as_text());
    const auto extra = served.file("logs/extra.log");
    s.extra_status = extra.status;
    if (extra.status == 200) s.extra = runtime::json::loads(extra.body).at("file_content").as_text();
    return s;
}

struct ChangedZipTest : testing::Test {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", (tmp / "viewer").c_str()};
    std::string zip = tmp / "job.zip";
    std::string run1 = tmp / "run1.zip", run2 = tmp / "run2.zip";
    Shown shown1, shown2;

    ChangedZipTest() {
        fs::create_directory(tmp / "viewer");
        // Two runs of one test program: all its tests, then only some of them.
        write_run(run1, "*", "run 1\n");
        write_run(run2, "Math.*:-Math.Skipped", "run 2\n");
        shown1 = shown_alone(run1);
        shown2 = shown_alone(run2);
        fs::copy_file(run1, zip);
    }
    void TearDown() override { runtime::fs::forget_recent_held_dirs(); }

    // A run of the test program (its tests that `filter` takes) as a job's archive at `path`.
    void write_run(const std::string& path, const std::string& filter, const std::string& extra) {
        const fs::path report = tmp / "gtest.xml";
        xunit_test::run({std::string(KORVEX_TEST_BIN_DIR) + "/xunit-producer-gtest", "--gtest_filter=" + filter,
                         "--gtest_output=xml:" + report.string()},
                        tmp.path());
        support::ZipBuilder()
            .file("xunit.xml", support::read_file(report))
            .file("logs/extra.log", extra)
            .file("notes.txt", "notes\n")
            .write(path);
    }

    // What a viewer of its own shows of the run in `path`.
    Shown shown_alone(const std::string& path) {
        const std::string copy = tmp / "alone.zip";
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        support::ServedArchive served(copy, tmp.path());
        return shown(served);
    }
    // The viewer's directory holding `name`.
    fs::path dir_holding(const std::string& name) { return support::viewer_dir_holding(tmp / "viewer", name); }
    // `from` written over the zip file, as cp does: the same file, other bytes.
    void copy_over(const std::string& from) { fs::copy_file(from, zip, fs::copy_options::overwrite_existing); }
    void touch() {
        const struct utimbuf later = {.actime = 2'000'000'000, .modtime = 2'000'000'000};
        ASSERT_EQ(::utime(zip.c_str(), &later), 0);
    }
};

TEST_F(ChangedZipTest, ServedAsOneRunWhatever) {
    ASSERT_NE(shown1, shown2) << "the two runs differ";
    ASSERT_EQ(shown1.extra, "run 1\n");
    struct Case {
        std::string what;
        std::function<void(ChangedZipTest&)> change;
        const Shown ChangedZipTest::*after;
    };
    const Case cases[] = {
        {"a new run copied over, the extraction removed",
         [](ChangedZipTest& t) {
             t.copy_over(t.run2);
             fs::remove_all(t.dir_holding("notes.txt"));
         },
         &ChangedZipTest::shown2},
        {"touched, the extraction removed",
         [](ChangedZipTest& t) {
             t.touch();
             fs::remove_all(t.dir_holding("notes.txt"));
         },
         &ChangedZipTest::shown1},
        {"copied over with its own bytes, the extraction removed",
         [](ChangedZipTest& t) {
             t.copy_over(t.run1);
             fs::remove_all(t.dir_holding("notes.txt"));
         },
         &ChangedZipTest::shown1},
        {"touched, the results file, the viewer's output log and a log removed",
         [](ChangedZipTest& t) {
             t.touch();
             fs::remove(t.dir_holding("xunit.xml") / "xunit.xml");
             fs::remove(t.dir_holding("xunit-output.log") / "xunit-output.log");
             fs::remove(t.dir_holding("notes.txt") / "logs" / "extra.log");
         },
         &ChangedZipTest::shown1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::copy_file(run1, zip, fs::copy_options::overwrite_existing);
        support::ServedArchive served(zip, tmp.path());
        ASSERT_EQ(shown(served), shown1);
        c.change(*this);
        EXPECT_EQ(shown(served), this->*c.after);
        EXPECT_EQ(shown(served), this->*c.after) << "and so it stays";
    }
}

// Another run copied over while the extraction is there: it is served as it is, and a file a
// clean-up removed is gone, never taken from the other run.
TEST_F(ChangedZipTest, AnExtractionThereIsServedAsItIs) {
    support::ServedArchive served(zip, tmp.path());
    ASSERT_EQ(shown(served), shown1);
    copy_over(run2);
    fs::remove(dir_holding("notes.txt") / "logs" / "extra.log");
    Shown expected = shown1;
    expected.files.erase(std::find(expected.files.begin(), expected.files.end(), "logs/extra.log"));
    expected.extra_status = 404;
    expected.extra.clear();
    EXPECT_EQ(shown(served), expected);
    EXPECT_EQ(shown(served), expected);
}

// An extraction that failed (a member lies about its size) and the zip file then replaced by a
// good one: the next request reads the new archive.
TEST_F(ChangedZipTest, AFailedExtractionIsTakenAnewFromTheFileReplacingIt) {
    for (const char* first : {"result", "files"}) {
        SCOPED_TRACE(first);
        support::ZipBuilder()
            .file("xunit.xml", support::read_file(tmp / "gtest.xml"))
            .lying_file("logs/extra.log", "run 1, and more than it says\n", 5)
            .write(zip);
        support::ServedArchive served(zip, tmp.path());
        EXPECT_EQ(served.results().at("meta").at("result_format"), Value("xunit"));
        EXPECT_NE(served.ask("/files").status, 200);
        copy_over(run2);
        if (std::string(first) == "files") {
            EXPECT_EQ(served.files().as_list().size(), shown2.files.size());
        }
        EXPECT_EQ(shown(served), shown2);
    }
}

// The id of the test case `name` of the run.
std::string case_id(const Value& results, const std::string& name) {
    for (const Value& script : results.at("scripts").as_list()) {
        for (const Value& section : script.at("sections").as_list()) {
            if (section.get("section_name") == Value(name)) return section.at("id").as_text();
        }
    }
    ADD_FAILURE() << "the run has no test case " << name;
    return "";
}

// The section log of a failed (or skipped) case of run B asked for after run A was copied over the zip file
// and the extracted results file and the viewer's output log were removed: reading the section
// again brings the output log back by reading the results again, which takes the zip file anew,
// run A. Each route then answers run A's section of that id whole, as a viewer of run A alone
// answers it (or the route's error for a section that run lacks), never run B's section with run
// A's bytes; whether the change comes before the request or while its read is on its way.
TEST_F(ChangedZipTest, ARunTakenWhileASectionIsReadAnswersThatRunWhole) {
    // Run A: the failed case alone, so its id in run B is another section there, or none.
    const std::string lone = tmp / "lone.zip";
    write_run(lone, "Math.FailsWithOutput:Small/Strings.*", "lone\n");
    // Run B's cases; the skipped case's log follows the failed case's in the output log, so
    // another run's holds other bytes there.
    std::map<std::string, std::string> ids;
    {
        support::ServedArchive alone(run1, tmp.path());
        for (const char* name : {"FailsWithOutput", "Skipped"}) ids[name] = case_id(alone.results(), name);
    }
    const std::pair<std::string, std::string> asked[] = {{"FailsWithOutput", "log"},
                                                         {"FailsWithOutput", "logline"},
                                                         {"FailsWithOutput", "first_error"},
                                                         {"Skipped", "log"}};
    const auto path_of = [&](const std::pair<std::string, std::string>& a) {
        return "/sections/" + ids[a.first] + "/" + a.second;
    };
    for (const std::string& run_a : {run2, lone}) {
        // What a viewer of run A alone answers (one viewer serves at a time).
        std::vector<std::string> expected;
        {
            fs::copy_file(run_a, tmp / "alone.zip", fs::copy_options::overwrite_existing);
            support::ServedArchive alone(tmp / "alone.zip", tmp.path());
            for (const auto& a : asked) expected.push_back(support::answered(alone.ask(path_of(a))));
        }
        for (const bool in_flight : {false, true}) {
            for (size_t i = 0; i < std::size(asked); ++i) {
                const std::string path = path_of(asked[i]);
                SCOPED_TRACE(run_a + (in_flight ? ", while the read is on its way: " : ", before the request: ") + path);
                fs::copy_file(run1, zip, fs::copy_options::overwrite_existing);
                std::shared_ptr<support::ChangedOnRestore> archive;
                support::ServedArchive served(zip, tmp.path(), [&](const fs::path& p) {
                    archive = std::make_shared<support::ChangedOnRestore>(p);
                    return archive;
                });
                ASSERT_EQ(served.ask(path).status, 200) << "run B's section is read first";
                const auto change = [this, run_a] {
                    copy_over(run_a);
                    fs::remove(dir_holding("xunit.xml") / "xunit.xml");
                };
                if (in_flight) {
                    archive->on_restore = change;
                } else {
                    change();
                }
                fs::remove(dir_holding("xunit-output.log") / "xunit-output.log");
                EXPECT_EQ(support::answered(served.ask(path)), expected[i]);
                EXPECT_EQ(support::answered(served.ask(path)), expected[i]) << "and so it stays";
            }
        }
    }
}

}  // namespace
