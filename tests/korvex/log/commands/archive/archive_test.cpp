/*
 * Runs Archive against zip files built on the spot and checks how it extracts, parses, reports
 * failures and cleans up its directory. run_loop drives a coroutine to its end, so most tests read
 * as plain sequences, while the concurrent ones spawn several tasks inside a single loop.
 * ArchiveTest supplies a temporary directory and a zip path with nothing at it yet; ParseTest adds
 * an Archive whose registry points at small readers defined here, which load JSON from the
 * extraction directory. Many tests delete or rewrite the zip file or extracted files between two
 * calls, so the order of their steps is part of what they check.
 */
#include "korvex/log/commands/archive/archive.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "runtime/json/json.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/made_dir_names.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::Archive;
using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserEntry;
using korvex::log::commands::parser::ParserOptions;
using runtime::Value;
using runtime::aio::Task;
using support::run_loop;
using support::ZipBuilder;

using support::read_file;

// Every path below `dir`, relative to it; the viewer's mark left out (support::names_but_mark).
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    // Erasing a name that is not in the set does nothing, so directories without the mark work
    // too.
    out.erase(std::string(runtime::fs::kDirMarkName));
    return out;
}

// The name "job" is how tests recognise this document; others they use say "stored" or "from zip".
const char* kResult = R"({"meta": {"name": "job"}, "summary": {"pass": 1}, "scripts": []})";

// A reader that loads its file from the extraction directory as a JSON result mapping.
class JsonFileReader : public BaseResultsParser {
public:
    JsonFileReader(korvex::log::commands::ArchiveBase& archive, std::string name)
        : BaseResultsParser(archive), name_(std::move(name)) {}
    Task<std::shared_ptr<BaseResultsParser>> parse() override {
        // Nothing is caught here: an exception from loading reaches whoever awaits the task, which
        // is how this reader turns its file down.
        results = runtime::json::load_file((archive->dir / name_).string());
        parse_base();
        // shared_from_this needs the object to be owned by a shared_ptr already, so the registry
        // entry creates it with make_shared.
        co_return shared_from_this();
    }

private:
    std::string name_;
};

ParserEntry json_entry(const std::string& name) {
    // The name is captured by copy because the entry outlives the argument it was made from.
    return {name, [name](korvex::log::commands::ArchiveBase& a, const ParserOptions&) {
                return std::make_shared<JsonFileReader>(a, name);
            }};
}

ParserEntry fallback_entry() {
    // The factory fills in the results itself and reads no file, so this entry works for an
    // archive that has no results file.
    return {"raw", [](korvex::log::commands::ArchiveBase& a, const ParserOptions&) {
                auto empty = std::make_shared<BaseResultsParser>(a);
                empty->results = runtime::json::loads(R"({"meta": {}, "summary": {}, "scripts": []})");
                return empty;
            }, true};
}

// The order counts: results.json is tried before results.yaml. Both are read as JSON, whatever the
// second one's suffix. Archives hold a pointer to this vector, so it lives as long as the program.
const std::vector<ParserEntry> kRegistry = {json_entry("results.json"), json_entry("results.yaml")};

// The lines holding `part` that the archive's logger wrote while `work` ran.
std::vector<std::string> archive_log_lines(const std::function<void()>& work, const std::string& part) {
    return support::logged_lines("korvex.log.commands.archive", work, part);
}

struct ArchiveTest : testing::Test {
    support::TempDir tmp;
    // Only the last suffix is cut from this name, so its stem keeps a dot: job.2024. Nothing is
    // written here until a test does so, and several rely on that.
    std::string zip_path = tmp / "job.2024.zip";
};

TEST_F(ArchiveTest, TemporaryDirectoryIsPrivateEmptyAndRemovedWithTheArchive) {
    fs::path dir;
    {
        Archive archive(zip_path);
        // The path is copied out because it is checked again after the archive is destroyed.
        dir = archive.dir;
        EXPECT_TRUE(dir.filename().string().starts_with("korvex.logviewer.")) << dir;
        EXPECT_TRUE(support::empty_but_mark(dir));
        struct stat st {};
        ::stat(dir.c_str(), &st);
        // The mask drops the file type bits; 0700 lets only the owner list or enter the directory.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(archive._uncompressed);
        EXPECT_EQ(archive.results, nullptr);
        EXPECT_TRUE(archive.health.is_map() && archive.health.size() == 0);
        EXPECT_FALSE(fs::exists(zip_path));  // nothing was read or made for the zip file
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ArchiveTest, NamedDirectoryIsTheStemBelowUnzipDirAndIsReused) {
    // The directory is there before the archive, with a file in it, to show that it is taken over
    // and not emptied.
    fs::create_directories(tmp.path() / "cache" / "job.2024");
    tmp.write("cache/job.2024/old.txt", "kept");
    {
        Archive archive(zip_path, tmp.path() / "cache");
        EXPECT_EQ(archive.dir, tmp.path() / "cache" / "job.2024");
        EXPECT_FALSE(archive._tmpdir);
        // A named directory is not the archive's to delete: aexit keeps both the files and the
        // path, where a temporary directory loses both.
        run_loop(archive.aexit());
        EXPECT_EQ(archive.dir, tmp.path() / "cache" / "job.2024");
    }
    EXPECT_EQ(read_file(tmp.path() / "cache" / "job.2024" / "old.txt"), "kept");

    tmp.write("file-not-dir/job.2024", "x");
    // The directory for the stem is made, but not the unzip directory above it. In the next check
    // a plain file already has the stem's name, so no directory can be made there.
    EXPECT_THROW(Archive(zip_path, tmp.path() / "missing-parent"), runtime::FileNotFoundError);
    EXPECT_THROW(Archive(tmp / "file-not-dir/job.2024.zip", tmp.path() / "file-not-dir"), runtime::OSError);
}

TEST_F(ArchiveTest, ExitRemovesTheTemporaryDirectoryOnce) {
    ZipBuilder().file("a.txt", "a").write(zip_path);
    Archive archive(zip_path);
    fs::path dir = archive.dir;
    run_loop(archive.extract_archive());
    run_loop(archive.aexit());
    EXPECT_FALSE(fs::exists(dir));
    // The emptied path marks the archive as closed, while _uncompressed stays true although the
    // files are gone.
    EXPECT_TRUE(archive.dir.empty());
    EXPECT_TRUE(archive._uncompressed);
    // A second exit finds no directory left and does nothing. Extracting afterwards has to throw,
    // and not return early because _uncompressed is still set.
    run_loop(archive.aexit());
    EXPECT_THROW(run_loop(archive.extract_archive()), runtime::ValueError);
}

TEST_F(ArchiveTest, ExtractsOnceAndLeavesNoFlag) {
    ZipBuilder().file("a.txt", "a").dir("logs/").file("logs/b.txt", "b").write(zip_path);
    Archive archive(zip_path);
    run_loop(archive.extract_archive());
    EXPECT_TRUE(archive._uncompressed);
    EXPECT_EQ(names_in(archive.dir), (std::set<std::string>{"a.txt", "logs", "logs/b.txt"}));
    // With the zip file gone, a second extraction would throw FileNotFoundError.
    fs::remove(zip_path);
    run_loop(archive.extract_archive());  // extracted: the zip file is not opened again
    EXPECT_FALSE(fs::exists(archive.dir / ".archives"));
}

TEST_F(ArchiveTest, FlagExistsWhileExtracting) {
    // Eight MiB keep the extraction busy long enough for the polling loop to get turns while it
    // runs.
    ZipBuilder().file("big.log", std::string(8 << 20, 'x')).write(zip_path);
    Archive archive(zip_path);
    bool seen = run_loop([](Archive& a) -> Task<bool> {
        bool done = false;
        // The coroutine lambdas capture nothing and take what they use as parameters: captures
        // live in the lambda object and not in the coroutine frame, so they dangle once that
        // object is gone.
        auto extract = [](Archive& a, bool& done) -> Task<void> {
            co_await a.extract_archive();
            done = true;
        };
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, extract(a, done), boost::asio::detached);
        bool during = false;
        // The detached task holds references to done and the archive, so this coroutine may not
        // return before the task has finished.
        while (!done) {
            during |= fs::exists(a.dir / ".archives");
            // Even a sleep of zero suspends this coroutine, which gives the extraction its turn.
            co_await runtime::aio::sleep(std::chrono::milliseconds(0));
        }
        co_return during;
    }(archive));
    EXPECT_TRUE(seen);
    EXPECT_FALSE(fs::exists(archive.dir / ".archives"));
}

TEST_F(ArchiveTest, FailedExtractionsByKindRetryAndLeaveNoFlag) {
    Archive missing(zip_path);
    // The zip file does not exist yet. The failure leaves the archive usable: the same object
    // extracts once the file is there.
    EXPECT_THROW(run_loop(missing.extract_archive()), runtime::FileNotFoundError);
    EXPECT_FALSE(missing._uncompressed);
    EXPECT_TRUE(support::empty_but_mark(missing.dir));
    ZipBuilder().file("a.txt", "a").write(zip_path);
    run_loop(missing.extract_archive());  // tried again, and now it works
    EXPECT_TRUE(fs::exists(missing.dir / "a.txt"));

    tmp.write("bad.zip", "not a zip");
    Archive bad(tmp / "bad.zip");
    EXPECT_THROW(run_loop(bad.extract_archive()), runtime::zip::BadZipFile);
    EXPECT_TRUE(support::empty_but_mark(bad.dir));

    // Five members against a limit of four. The archive is refused before a member is written, so
    // the directory is still empty.
    ZipBuilder().many(5).write(tmp / "many.zip");
    Archive limited(tmp / "many.zip");
    limited.limits.max_members = 4;
    EXPECT_THROW(run_loop(limited.extract_archive()), runtime::zip::BadZipFile);
    EXPECT_TRUE(support::empty_but_mark(limited.dir));
}

TEST_F(ArchiveTest, DamagedZipIsNotExtractedAgainUntilItChanges) {
    // "ok" is written, then the bomb inflates past its declared size.
    ZipBuilder().file("ok", "fine").lying_file("bomb", std::string(1 << 20, '\0'), 1000).write(zip_path);
    Archive archive(zip_path);
    EXPECT_THROW(run_loop(archive.extract_archive()), runtime::zip::BadZipFile);
    // Removing the member that did get written makes a repeated extraction visible, as it would
    // put the file back.
    fs::remove(archive.dir / "ok");
    for (int round = 0; round < 3; ++round) {
        EXPECT_THROW(run_loop(archive.extract_archive()), runtime::zip::BadZipFile);
    }
    EXPECT_FALSE(fs::exists(archive.dir / "ok")) << "extracted again";
    // A new zip file under the same name is extracted.
    ZipBuilder().file("ok", "fine").write(tmp / "new.zip");
    // The rename swaps in a complete new file in one step, and the archive object that kept
    // failing now extracts it.
    fs::rename(tmp / "new.zip", zip_path);
    run_loop(archive.extract_archive());
    EXPECT_EQ(read_file(archive.dir / "ok"), "fine");
}

TEST_F(ArchiveTest, AFailedExtractionIsWarnedOncePerCause) {
    // A page asks again and again: the console tells each reason once, naming the archive.
    Archive archive(zip_path);
    // The limit on the total size is lifted so that the check for free space is the one that
    // refuses the archive.
    archive.limits.max_total_size = UINT64_MAX;
    ZipBuilder().file("TaskLog.main", "line\n").past_free_space(archive.dir.string()).write(zip_path);
    const auto warnings = archive_log_lines([&] {
        // Both calls need the extraction, so three rounds fail six times, yet give a single
        // warning.
        for (int ask = 0; ask < 3; ++ask) {
            EXPECT_THROW(run_loop(archive.listdir()), runtime::OSError);
            EXPECT_THROW(run_loop(archive.read_bytes((archive.dir / "TaskLog.main").string())), runtime::OSError);
        }
        // Another cause is told in its turn.
        tmp.write("job.2024.zip", "not a zip");
        // Two more failures with a new cause add one warning, which makes two lines for eight
        // failed calls.
        for (int ask = 0; ask < 2; ++ask) EXPECT_THROW(run_loop(archive.listdir()), runtime::zip::BadZipFile);
    }, "could not be extracted");
    ASSERT_EQ(warnings.size(), 2u);
    // A position of 0 means that the line starts with this text; what follows it is left open.
    EXPECT_EQ(warnings[0].find("Archive " + zip_path + " could not be extracted: [Errno 28] Not enough free space"), 0u)
        << warnings[0];
    EXPECT_EQ(warnings[1].find("Archive " + zip_path + " could not be extracted: File is not a zip file"), 0u)
        << warnings[1];
}

TEST_F(ArchiveTest, StaleExtractionDirectoriesOfEndedProcessesAreRemoved) {
    // A process id that is certainly gone: a child that has exited and been reaped.
    pid_t child = ::fork();
    // _exit ends the child at once, without running the test program's exit handlers or flushing
    // its copied output buffers.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const std::string gone = std::to_string(child), alive = std::to_string(::getpid());
    // Only the first name qualifies for removal. The others each miss one condition: the process
    // still runs, there is no process id, the id is empty, or the prefix is another one.
    for (const std::string& name : std::vector<std::string>{"korvex.logviewer." + gone + ".abc123", "korvex.logviewer." + alive + ".abc123",
                                    "korvex.logviewer.abc123", "korvex.logviewer..x", "other." + gone + ".x"}) {
        tmp.write(name + "/member.txt", "x");
    }
    // The name carries the ended process's id, but only directories are removed, so this file has
    // to stay.
    tmp.write("korvex.logviewer." + gone + ".file", "a file, not a directory");
    korvex::log::commands::remove_stale_extraction_dirs(tmp.path());
    EXPECT_EQ(names_in(tmp.path()).count("korvex.logviewer." + gone + ".abc123"), 0u);
    for (const std::string& kept : std::vector<std::string>{"korvex.logviewer." + alive + ".abc123", "korvex.logviewer.abc123",
                                    "korvex.logviewer..x", "other." + gone + ".x", "korvex.logviewer." + gone + ".file"}) {
        EXPECT_TRUE(fs::exists(tmp.path() / kept)) << kept;
    }
    // New extraction directories record this process.
    Archive archive(zip_path);
    EXPECT_TRUE(archive.dir.filename().string().starts_with("korvex.logviewer." + alive + ".")) << archive.dir;
}

TEST_F(ArchiveTest, ConcurrentFirstReadsExtractOnceAndSeeWholeFiles) {
    const std::string big(8 << 20, 'x');
    ZipBuilder().file("big.log", big).many(50).write(zip_path);
    Archive archive(zip_path);
    // The size shows whether a task saw the whole file, and the inode whether all of them saw the
    // same one.
    struct Seen {
        uintmax_t size;
        ino_t inode;
    };
    auto seen = run_loop([](Archive& a) -> Task<std::vector<Seen>> {
        std::vector<Seen> out;
        auto one = [](Archive& a, std::vector<Seen>& out) -> Task<void> {
            co_await a.extract_archive();
            struct stat st {};
            ::stat((a.dir / "big.log").c_str(), &st);
            out.push_back({static_cast<uintmax_t>(st.st_size), st.st_ino});
        };
        auto ex = co_await boost::asio::this_coro::executor;
        // The futures are never waited on. The loop below watches the size of out instead and
        // sleeps between looks, so that the tasks can run.
        std::vector<std::future<void>> done;
        for (int i = 0; i < 16; ++i) done.push_back(boost::asio::co_spawn(ex, one(a, out), boost::asio::use_future));
        while (out.size() < 16) co_await runtime::aio::sleep(std::chrono::milliseconds(1));
        co_return out;
    }(archive));
    ASSERT_EQ(seen.size(), 16u);
    for (auto& s : seen) {
        // A task let through before the extraction ended could see fewer than the full 8388608
        // bytes.
        EXPECT_EQ(s.size, big.size());
        EXPECT_EQ(s.inode, seen[0].inode);  // a second extraction would have renamed a new file in
    }
}

struct ParseTest : ArchiveTest {
    std::unique_ptr<Archive> archive;
    // Each call replaces the archive, and with it the temporary directory and the model it kept,
    // so a test can call this again for a fresh start. It also sets the registry back to
    // kRegistry.
    void open(const fs::path& zip = {}) {
        archive = std::make_unique<Archive>(zip.empty() ? fs::path(zip_path) : zip);
        archive->registry = &kRegistry;
    }
    // With store set, the result is also written to parsed_script.json in the archive's directory.
    std::shared_ptr<BaseResultsParser> parse(bool store = false) {
        return run_loop(archive->parse_archive(store));
    }
};

TEST_F(ParseTest, ExtractsOnlyTheResultsMemberAndKeepsTheModelWhileTheFilesStay) {
    ZipBuilder().file("results.json", kResult).file("logs/task.log", "line\n").write(zip_path);
    open();
    auto first = parse();
    EXPECT_EQ(archive->results, first);
    EXPECT_EQ(archive->_result_parser, "results.json");
    // Health starts as an empty map and turns null once a parse has found no health file.
    EXPECT_TRUE(archive->health.is_null());
    EXPECT_EQ(names_in(archive->dir), std::set<std::string>{"results.json"});
    EXPECT_EQ(runtime::str(first->meta.at("name")), "job");
    EXPECT_EQ(parse(), first);
    // Taking out the one results member does not count as an extraction, so a later request for
    // the files still unpacks the whole zip file.
    EXPECT_FALSE(archive->_uncompressed);
    EXPECT_FALSE(fs::exists(archive->dir / ".parsing"));

    // A changed stored document, health file or zip file is parsed again.
    const std::vector<std::function<void()>> changes = {
        [&] { std::ofstream(archive->dir / "parsed_script.json") << R"({"meta": {"name": "stored"}, "scripts": []})"; },
        [&] { std::ofstream(archive->dir / "health_results.json") << "{}"; },
        [&] { fs::remove(archive->dir / "parsed_script.json"); },
        [&] { ZipBuilder().file("results.json", kResult).file("logs/task.log", "line!\n").write(zip_path); },
    };
    auto kept = first;
    // The changes build on each other: the stored document and the health file are added, the
    // document is removed again, and last the zip file is rewritten with the same results but a
    // log one byte longer.
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        changes[i]();
        auto again = parse();
        // kept still owns the old model, so a new one cannot land at the same address and compare
        // equal by chance.
        EXPECT_NE(again, kept);
        EXPECT_FALSE(archive->keeps_model(kept));
        EXPECT_TRUE(archive->keeps_model(again));
        EXPECT_EQ(parse(), again);
        kept = again;
    }
}

TEST_F(ParseTest, ReaderWalkOutcomes) {
    struct Case {
        std::string label;
        std::function<void(ZipBuilder&)> build;
        std::string parser;  // empty: the parse fails
    };
    // Readers are tried in registry order. In the first case results.json is cut short, so
    // results.yaml supplies the model and its name is recorded. A results.json below a
    // subdirectory does not count as the member of that name.
    const Case cases[] = {
        {"first fails, next succeeds", [](ZipBuilder& b) { b.file("results.json", "{trunc").file("results.yaml", kResult); },
         "results.yaml"},
        {"only in a subdirectory", [](ZipBuilder& b) { b.file("sub/results.json", kResult); }, ""},
        {"no members", [](ZipBuilder&) {}, ""},
        {"every reader fails", [](ZipBuilder& b) { b.file("results.json", "[1]").file("results.yaml", "no"); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ZipBuilder builder;
        c.build(builder);
        builder.write(zip_path);
        open();
        if (c.parser.empty()) {
            try {
                parse();
                // Reached only if parse() returns. An exception of an unrelated type is not caught
                // below and fails the test as well.
                ADD_FAILURE() << "parsed";
            } catch (const runtime::RuntimeError& e) {
                EXPECT_EQ(std::string(e.what()), "Result " + zip_path + " could not be parsed");
            }
            EXPECT_EQ(archive->results, nullptr);
        } else {
            parse();
            EXPECT_EQ(archive->_result_parser, c.parser);
        }
        // The flag has to be gone after a failed parse just as after a good one.
        EXPECT_FALSE(fs::exists(archive->dir / ".parsing"));
    }
}

TEST_F(ParseTest, ARejectedResultsFileIsAWarningBeforeTheFallback) {
    ZipBuilder().file("results.json", "{trunc").file("notes.txt", "x").write(zip_path);
    std::vector<ParserEntry> registry = {json_entry("results.json"), fallback_entry()};
    open();
    // This comes after open(), which would set the registry back. The archive keeps only the
    // pointer, so the local vector must outlive the parse.
    archive->registry = &registry;
    const auto warnings = archive_log_lines([&] { parse(); }, "could not be read");
    EXPECT_EQ(archive->_result_parser, "raw");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("results.json"), std::string::npos);
    EXPECT_NE(warnings[0].find(zip_path), std::string::npos);
}

TEST_F(ParseTest, AResultsMemberThatCannotBeExtractedIsWarnedOnce) {
    // The member holds 65536 spaces but declares 1000 bytes, so it fails while inflating, before a
    // reader can see it.
    ZipBuilder().lying_file("results.json", std::string(1 << 16, ' '), 1000).write(zip_path);
    open();
    const auto warnings = archive_log_lines([&] {
        // The extraction error itself reaches the caller, not the "could not be parsed" error
        // given when the readers turn their files down. Three attempts share one warning.
        for (int ask = 0; ask < 3; ++ask) EXPECT_THROW(parse(), runtime::zip::BadZipFile);
    }, "could not be extracted");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].find("Member results.json of " + zip_path + " could not be extracted: Member results.json "
                               "inflates past its declared size"),
              0u)
        << warnings[0];
}

TEST_F(ParseTest, FallbackEntryOpensAnArchiveWithoutResults) {
    ZipBuilder().file("notes.txt", "x").write(zip_path);
    // A copy is extended, so the registry shared by the other tests stays as it is. The fallback
    // goes last, after both real readers.
    std::vector<ParserEntry> registry = kRegistry;
    registry.push_back(fallback_entry());
    open();
    archive->registry = &registry;
    auto parsed = parse();
    EXPECT_EQ(archive->_result_parser, "raw");
    EXPECT_TRUE(parsed->scripts.is_list());
}

TEST_F(ParseTest, StoredResultDocument) {
    struct Case {
        std::string label;
        std::string stored;
        bool used;
    };
    // Only a mapping with something in it is used. In the other cases the stored document is
    // passed over without an error and the zip file is read.
    const Case cases[] = {
        {"non-empty mapping", kResult, true},
        {"empty mapping", "{}", false},
        {"null", "null", false},
        {"invalid JSON", "{oops", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Two members, so that the stored document alone does not make the directory look extracted.
        ZipBuilder()
            .file("results.json", R"({"meta": {"name": "from zip"}, "summary": {}, "scripts": []})")
            .file("logs/a.log", "x")
            .write(zip_path);
        open();
        // tmp.write takes a path relative to tmp, so the archive's directory is converted first.
        tmp.write(fs::relative(archive->dir / "parsed_script.json", tmp.path()).string(), c.stored);
        if (c.used) fs::remove(zip_path);  // the stored document needs no zip file
        auto parsed = parse();
        // A stored document is loaded by the base parser, with no registry entry involved, and so
        // the base class's name is recorded.
        EXPECT_EQ(archive->_result_parser, c.used ? "BaseResultsParser" : "results.json");
        EXPECT_EQ(runtime::str(parsed->meta.at("name")), c.used ? "job" : "from zip");
    }
}

TEST_F(ParseTest, ResultStoreWritesTheCacheThatTheNextCallUses) {
    ZipBuilder().file("results.json", kResult).file("health_results.json", R"({"ok": true})").write(zip_path);
    open();
    parse(true);
    EXPECT_EQ(runtime::json::load_file((archive->dir / "parsed_script.json").string()),
              runtime::json::loads(kResult));
    // Without the zip file, the next parse can only succeed from the document just stored.
    fs::remove(zip_path);
    parse();
    EXPECT_EQ(archive->_result_parser, "BaseResultsParser");

    // The health file is read from the directory only, so it shows after a whole extraction.
    ZipBuilder().file("results.json", kResult).file("health_results.json", R"({"ok": true})").write(zip_path);
    // The new archive has a new directory without the stored document, so the zip file is needed
    // again.
    open();
    parse();
    EXPECT_TRUE(archive->health.is_null());
    run_loop(archive->extract_archive());
    // The extraction put a health file into the directory, so the kept model no longer holds and
    // this call parses again.
    parse();
    EXPECT_EQ(archive->health, runtime::json::loads(R"({"ok": true})"));
}

TEST_F(ParseTest, OverlappingParsesShareOneResult) {
    ZipBuilder().file("results.json", kResult).write(zip_path);
    open();
    auto results = run_loop([](Archive& a) -> Task<std::vector<std::shared_ptr<BaseResultsParser>>> {
        std::vector<std::shared_ptr<BaseResultsParser>> out;
        auto one = [](Archive& a, std::vector<std::shared_ptr<BaseResultsParser>>& out) -> Task<void> {
            // The default options argument inside a co_await expression, as the catalogue calls
            // it: GCC 12 destroys such a temporary twice when it is an aggregate.
            out.push_back(co_await a.parse_archive());
        };
        auto ex = co_await boost::asio::this_coro::executor;
        // The tasks write to out through a reference into this coroutine's frame, so it stays
        // until all eight results are in.
        for (int i = 0; i < 8; ++i) boost::asio::co_spawn(ex, one(a, out), boost::asio::detached);
        while (out.size() < 8) co_await runtime::aio::sleep(std::chrono::milliseconds(1));
        co_return out;
    }(*archive));
    // This compares pointers and not contents: every caller got the same model object.
    for (auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_FALSE(fs::exists(archive->dir / ".parsing"));
}

}  // namespace
