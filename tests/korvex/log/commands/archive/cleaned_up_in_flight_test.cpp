// A clean-up of the temporary directory may pass while a read is on its way: after the read brought
// back what an earlier pass removed and before it opens it, or while a listing walks the
// extraction. The read then brings it back again and is done again, a bounded number of times;
// only a clean-up that keeps removing it makes the loss the answer. Every answer of a file is sent
// from the descriptor that read opened.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/made_dir.hpp"
#include "runtime/json/json.hpp"
#include "support/native_report.hpp"
#include "support/run_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/served_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::Archive;
using korvex::log::commands::ArchiveBase;
using runtime::Value;
using runtime::aio::Task;
using support::run_loop;

// What a pass of the clean-up removes.
enum class Removes { file, directory };

// An archive over which the clean-up passes again just after each file it brings back, before the
// read that asked for it opens it (`passes` times), and while a listing walks the extraction
// (`walks_cut` times): it removes the file brought back, or the whole extraction directory.
class CleanedUpAgain : public Archive {
public:
    using Archive::Archive;
    std::atomic<int> passes{0}, restores{0};
    mutable std::atomic<int> walks_cut{0};
    std::atomic<Removes> removes{Removes::file};

    Task<bool> restore_missing(fs::path base, std::string path) override {
        const bool back = co_await Archive::restore_missing(base, path);
        ++restores;
        if (back && take(passes)) {
            const fs::path file = fs::path(path).is_absolute() ? fs::path(path) : dir / path;
            removes == Removes::file ? (void)fs::remove(file) : (void)fs::remove_all(dir);
        }
        co_return back;
    }
    // A clean-up still at work after a listing's restore removes a file again (`relists_cut` times).
    Task<bool> restore_missing_files(size_t files_listed, std::shared_ptr<const runtime::fs::HeldDir> listed) override {
        const bool restored = co_await Archive::restore_missing_files(files_listed, std::move(listed));
        if (restored && take(relists_cut)) fs::remove(dir / "env.txt");
        co_return restored;
    }
    std::atomic<int> relists_cut{0};
    // A directory made again and extracted again is removed again as well.
    Task<bool> restore_missing_dirs() override {
        const bool made_again = co_await Archive::restore_missing_dirs();
        if (made_again && removes == Removes::directory && take(passes)) fs::remove_all(dir);
        co_return made_again;
    }

protected:
    std::shared_ptr<const runtime::fs::HeldDir> listing_dir() const override {
        auto held = Archive::listing_dir();
        // Only an extraction that is there is cut short.
        if (held && fs::exists(dir / "env.txt") && take(walks_cut)) fs::remove_all(dir);
        return held;
    }

private:
    static bool take(std::atomic<int>& left) {
        for (int n = left.load(); n > 0;) {
            if (left.compare_exchange_weak(n, n - 1)) return true;
        }
        return false;
    }
};

constexpr int kEndless = 1000;

struct CleanedUpInFlightTest : testing::Test {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", (tmp / "viewer").c_str()};
    std::string zip = tmp / "job.zip";
    support::NativeReport report = support::make_native_report({.sections = 2, .with_logs = true});
    std::string task_log;  // the name of the first task log

    CleanedUpInFlightTest() {
        korvex::log::commands::parser::init();
        fs::create_directory(tmp / "viewer");
        support::tag_ids(report.document, "." + tmp.path().filename().string());
        support::ZipBuilder builder;
        builder.file("results.json", runtime::json::dumps(report.document))
            .file("env.txt", "env\n")
            .file("reports/page.html", "<p>page</p>\n");
        for (const auto& [name, bytes] : report.task_logs) builder.file(name, bytes);
        builder.write(zip);
        task_log = report.task_logs.begin()->first;
    }
    void TearDown() override { runtime::fs::forget_recent_held_dirs(); }
};

// Every read of the archive's files, by what it reads: a name below the extraction directory.
struct Read {
    const char* what;
    const char* file;
    std::function<std::string(Archive&, const std::string& full)> run;
};

std::vector<Read> reads() {
    return {
        {"read_file", "env.txt",
         [](Archive& a, const std::string&) { return run_loop(a.read_file("env.txt")).at("file_content").as_text(); }},
        {"read_bytes", "env.txt",
         [](Archive& a, const std::string& full) { return run_loop(a.read_bytes(full)).at("file_content").as_text(); }},
        {"read_lines", "env.txt",
         [](Archive& a, const std::string& full) { return run_loop(a.read_lines(full)).at("file_content").as_text(); }},
        {"read_bytes_inside", "env.txt",
         [](Archive& a, const std::string& full) {
             return run_loop(a.read_bytes_inside(a.dir, full, 0, -1, 0, 0)).value().at("file_content").as_text();
         }},
        {"read_lines_inside", "env.txt",
         [](Archive& a, const std::string& full) {
             return run_loop(a.read_lines_inside(a.dir, full, 0, 1, 0, -1)).value().at("file_content").as_text();
         }},
        {"first_error_inside", "env.txt",
         [](Archive& a, const std::string& full) {
             return runtime::json::dumps(run_loop(a.first_error_inside(a.dir, full, 0, -1)).value());
         }},
        {"open_inside", "env.txt",
         [](Archive& a, const std::string&) {
             auto opened = run_loop(a.open_inside(a.dir, "env.txt"));
             char text[16] = {};
             const ssize_t n = ::pread(opened.value().fd.get(), text, sizeof text, 0);
             return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
         }},
    };
}

TEST_F(CleanedUpInFlightTest, AReadIsDoneAgainWhenTheCleanUpPassesAfterItsRestore) {
    for (const Removes removes : {Removes::file, Removes::directory}) {
        for (const Read& read : reads()) {
            SCOPED_TRACE(std::string(read.what) + (removes == Removes::file ? ", the file" : ", the directory"));
            CleanedUpAgain archive(zip);
            run_loop(archive.extract_archive());
            const std::string full = (archive.dir / read.file).string();
            const std::string before = read.run(archive, full);

            // Removed before the read; the clean-up passes again after two of its restores.
            archive.removes = removes;
            archive.passes = ArchiveBase::kReadRedos - 1;
            fs::remove(full);
            EXPECT_EQ(read.run(archive, full), before);
            EXPECT_EQ(archive.passes, 0);

            // A clean-up that keeps removing it: the loss is the answer, after a bounded number of
            // tries.
            archive.passes = kEndless;
            archive.restores = 0;
            fs::remove(full);
            EXPECT_THROW(read.run(archive, full), runtime::FileNotFoundError);
            EXPECT_LE(archive.restores, ArchiveBase::kReadRedos);
            archive.passes = 0;
            EXPECT_EQ(read.run(archive, full), before) << "back once the clean-up stops";
        }
    }
}

TEST_F(CleanedUpInFlightTest, AListingThatLosesItsDirectoryOnTheWayIsMadeAgain) {
    CleanedUpAgain archive(zip);
    const Value whole = run_loop(archive.listdir());
    archive.walks_cut = ArchiveBase::kReadRedos - 1;
    EXPECT_EQ(run_loop(archive.listdir()), whole);
    EXPECT_EQ(archive.walks_cut, 0);

    archive.walks_cut = kEndless;
    EXPECT_THROW(run_loop(archive.listdir()), runtime::FileNotFoundError);
    archive.walks_cut = 0;
    EXPECT_EQ(run_loop(archive.listdir()), whole);

    // A file removed again after the members missing were written back: they are written back
    // again before the listing answers.
    fs::remove(archive.dir / "env.txt");
    archive.relists_cut = ArchiveBase::kReadRedos - 1;
    EXPECT_EQ(run_loop(archive.listdir()), whole);
}

// A parse whose directory a clean-up removes after the look of its turn of the loop (so that its
// busy flag is made in the one removed) is done in the directory made again.
TEST_F(CleanedUpInFlightTest, AParseWhoseDirectoryGoesAfterTheTurnsLookIsDoneAgain) {
    Archive archive(zip);
    run_loop(archive.extract_archive());
    const auto parse_after_removal = [&]() -> Task<std::shared_ptr<korvex::log::commands::parser::BaseResultsParser>> {
        co_await archive.extract_archive();  // the turn's look: nothing to do
        fs::remove_all(archive.dir);
        co_return co_await archive.parse_archive();
    };
    const auto parsed = run_loop(parse_after_removal());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->results.at("meta").at("job"), report.document.at("report").at("name"));
}

// A listing made while what a clean-up removed is being written back (under names of the viewer's
// own until each file is in place) shows the ids it shows without it.
TEST_F(CleanedUpInFlightTest, AListingWhileFilesAreWrittenBackKeepsItsIds) {
    Archive archive(zip);
    const Value whole = run_loop(archive.listdir());
    const std::string partial(korvex::log::commands::kPartialFilePrefix);
    std::ofstream(archive.dir / (partial + "env.txt.1")) << "en";
    std::ofstream(archive.dir / "reports" / (partial + "page.html.1")) << "<p>";
    EXPECT_EQ(run_loop(archive.listdir()), whole);
}

// A clean-up that removes the first file it finds below `dir` under a name being written (a member
// extracted, before it is put in place), while the object lives.
class RemovesAWrite {
public:
    explicit RemovesAWrite(fs::path dir)
        : watcher_([this, dir = std::move(dir)] {
              while (!stop_ && !removed_) {
                  std::error_code ec;
                  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                      if (it->path().filename().string().starts_with(korvex::log::commands::kPartialFilePrefix) &&
                          fs::remove(it->path(), ec)) {
                          removed_ = true;
                          break;
                      }
                  }
              }
          }) {}
    ~RemovesAWrite() {
        stop_ = true;
        watcher_.join();
    }
    bool removed() const { return removed_; }

private:
    std::atomic<bool> stop_{false}, removed_{false};
    std::thread watcher_;
};

// A file written back (one member, or the whole extraction) that the clean-up removes before it is
// in place: the writing fails, and is done again.
TEST_F(CleanedUpInFlightTest, AWritingBackThatTheCleanUpMeetsIsDoneAgain) {
    // Big enough to take a while to write; it packs small.
    std::string big;
    for (int i = 0; big.size() < (size_t{128} << 20); ++i) big += "a line of a long task log, " + std::to_string(i) + "\n";
    support::ZipBuilder().file("big.log", big).file("env.txt", "env\n").write(zip);
    Archive archive(zip);
    run_loop(archive.extract_archive());
    const std::string full = (archive.dir / "big.log").string();
    const auto head = [&] { return run_loop(archive.read_bytes(full, 0, -1, 0, 64)).at("file_content"); };
    const Value before = head();
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "the whole extraction" : "one member");
        whole ? (void)fs::remove_all(archive.dir) : (void)fs::remove(full);
        RemovesAWrite clean_up(archive.dir);
        EXPECT_EQ(head(), before);
        if (!clean_up.removed()) GTEST_SKIP() << "the clean-up never met the writing (a busy machine)";
    }
}

// The pages of the served archive that read its files, by what each reads.
struct Page {
    std::string path;  // below the result's route, or the name of an archived page
    std::string file;  // the file a clean-up removes before it is asked for
    bool archived = false;
};

TEST_F(CleanedUpInFlightTest, EveryPageAnswersAsBeforeWhenTheCleanUpPassesAfterItsRestore) {
    std::vector<std::shared_ptr<CleanedUpAgain>> made;
    support::ServedArchive served(zip, tmp.path(), [&made](const fs::path& path) {
        made.push_back(std::make_shared<CleanedUpAgain>(path));
        return made.back();
    });
    const Value results = served.results();
    const Value& first = results.at("scripts")[0].at("sections")[0];
    const std::string section = "/sections/" + first.at("id").as_text();
    // What the log save leaves in /tmp goes with the test.
    struct Removed {
        fs::path saved;
        ~Removed() { fs::remove(saved); }
    } removed{"/tmp/" + first.at("section_id").as_text() + ".log"};
    ASSERT_TRUE(removed.saved.string().ends_with(tmp.path().filename().string() + ".log")) << removed.saved;
    const std::vector<Page> pages = {
        {"/download/env.txt", "env.txt"},
        {"/files/env.txt", "env.txt"},
        {"/filelines/env.txt", "env.txt"},
        {"reports/page.html", "reports/page.html", true},
        {section + "/log", task_log},
        {section + "/logline", task_log},
        {section + "/first_error", task_log},
        {section + "/commands", task_log},
        {section + "/log_save", task_log},
    };
    const auto ask = [&](const Page& page) {
        const auto answer = page.archived ? served.ask_page("/archive/" + page.path) : served.ask(page.path);
        return std::to_string(answer.status) + " " + answer.body;
    };
    std::vector<std::string> before;
    for (const Page& page : pages) before.push_back(ask(page));
    ASSERT_TRUE(before.front().starts_with("200 env")) << before.front();
    ASSERT_TRUE(before[3].starts_with("200 <p>page")) << before[3];

    // The catalogue's archive, the one served (the first one made names the file served only).
    const fs::path dir = made.back()->dir;
    ASSERT_TRUE(fs::exists(dir / "env.txt"));
    for (const Removes removes : {Removes::file, Removes::directory}) {
        for (size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE(pages[i].path + (removes == Removes::file ? ", the file" : ", the directory"));
            for (auto& archive : made) {
                archive->removes = removes;
                archive->passes = ArchiveBase::kReadRedos - 1;
            }
            fs::remove(dir / pages[i].file);
            EXPECT_EQ(ask(pages[i]), before[i]);
        }
    }

    // The listing, its directory removed while it is walked.
    const Value listed = served.files();
    for (auto& archive : made) archive->walks_cut = ArchiveBase::kReadRedos - 1;
    EXPECT_EQ(served.files(), listed);

    // A clean-up that keeps removing it: the download answers as for a file that is gone.
    for (auto& archive : made) archive->passes = kEndless;
    fs::remove(dir / "env.txt");
    EXPECT_EQ(served.ask("/download/env.txt").status, 404);
    for (auto& archive : made) archive->passes = 0;
    EXPECT_EQ(ask(pages.front()), before.front());
}

}  // namespace
