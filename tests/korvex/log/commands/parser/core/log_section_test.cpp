/*
 * Tests how a log section turns its record into a window on a log file and reads that window by
 * bytes or by lines. The constructor converts the window keys; a read then refuses a path that
 * leads outside the archive's directory, or returns a page with a count and the file's content.
 * The reading tests share an archive over a temporary directory, so a file named in a record is
 * found relative to it. The last test leaves files aside and covers the link written into the
 * record, equality and hashing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/error.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::parser::LogSection;
using runtime::Value;
using support::run_loop;

Value rec(std::initializer_list<runtime::Map::Entry> entries) { return Value(runtime::Map(entries)); }

struct SectionTest : testing::Test {
    support::TempDir tmp;
    korvex::test::DirArchive archive{tmp.path()};
    SectionTest() {
        archive.stored_result = rec({{"meta", rec({{"result_format", "yaml"}})}, {"scripts", Value::new_list()}});
        run_loop(archive.parse_archive());
    }
};

TEST_F(SectionTest, WindowKeysAreConvertedAndDefaulted) {
    struct Case { const char* name; Value record; int64_t start, size; bool has_log; };
    // A missing log_start becomes 0 and a missing log_size -1, which stands for the rest of the
    // file. Texts are read as numbers with blanks around them allowed, and 2.9 is cut to 2, not
    // rounded.
    const Case cases[] = {
        {"missing keys", rec({{"id", "1"}}), 0, -1, false},
        {"texts", rec({{"id", "1"}, {"log_start", "120"}, {"log_size", " 30 "}, {"log_file", "a.log"}}), 120, 30, true},
        {"float truncates", rec({{"id", "1"}, {"log_start", 2.9}, {"log_file", ""}}), 2, -1, false},
        {"null log_file", rec({{"id", "1"}, {"log_file", nullptr}}), 0, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogSection view(archive, c.record, "h");
        EXPECT_EQ(view.log_start, c.start);
        EXPECT_EQ(view.log_size, c.size);
        EXPECT_EQ(view.logfile.empty(), !c.has_log);
    }
    // Defaults are for missing keys: a log_start that is present but null or not a number makes
    // the constructor throw.
    for (const Value& bad : {Value(), Value(""), Value("ten")}) {
        SCOPED_TRACE(runtime::repr(bad));
        EXPECT_THROW(LogSection(archive, rec({{"id", "1"}, {"log_start", bad}}), "h"), runtime::Error);
    }
}

TEST_F(SectionTest, ByteAndLineReadsOfTheSectionWindow) {
    tmp.write("logs/t.log", std::string(50, 'a') + "0123456789" + "x\ny\nz\n");
    // The window covers the ten digits, bytes 50 to 59, of a file of 66 bytes. Offsets passed to
    // read_logs count from the window's start, so read_logs(8, 100) gives the last two bytes, and
    // an offset at the window's end gives empty content, not an error.
    LogSection view(archive, rec({{"id", "4"}, {"log_file", "logs/t.log"}, {"log_start", 50}, {"log_size", 10}}), "h");
    Value all = run_loop(view.read_logs());
    EXPECT_EQ(all.at("count"), Value(10));
    EXPECT_EQ(all.at("file_content"), Value("0123456789"));
    EXPECT_EQ(run_loop(view.read_logs(8, 100)).at("file_content"), Value("89"));
    EXPECT_EQ(run_loop(view.read_logs(10, 10)).at("file_content"), Value(""));
    // The window ends inside the first line: that whole line, and only it.
    Value lines = run_loop(view.read_log_lines());
    EXPECT_EQ(lines.at("count"), Value(1));
    EXPECT_EQ(lines.at("file_content"), Value("0123456789x\n"));
    EXPECT_GE(archive.extract_calls, 1);

    LogSection whole(archive, rec({{"id", "5"}, {"log_file", "logs/t.log"}}), "h");
    EXPECT_EQ(run_loop(whole.read_logs()).at("count"), Value(66));
}

TEST_F(SectionTest, NoReadableLogGivesTheSectionMessage) {
    support::TempDir outside;
    const std::string secret = outside.write("secret.log", "secret\n");
    std::filesystem::create_symlink(secret, tmp.path() / "link.log");
    // Climbs out of the archive's directory and into the other one, which works as both lie under
    // the same parent.
    const std::string up = "../" + outside.path().filename().string() + "/secret.log";
    tmp.write("logs/keep", "");
    // Outside through "..", also past a directory inside or a missing one, whether the file
    // there exists or not.
    for (const std::string& log_file : {std::string(), secret, up, std::string("link.log"), "logs/../" + up,
                                        "nodir/../" + up, "../" + outside.path().filename().string() + "/gone.log"}) {
        SCOPED_TRACE(log_file);
        LogSection view(archive, rec({{"id", "7"}, {"log_file", log_file}}), "h");
        // Round 0 reads bytes and round 1 lines; both must refuse with the same text, which does
        // not tell whether the outside file exists.
        for (int read = 0; read < 2; ++read) {
            try {
                if (read == 0)
                    run_loop(view.read_logs());
                else
                    run_loop(view.read_log_lines());
                ADD_FAILURE() << "read " << read << " did not fail";
            } catch (const runtime::Error& e) {
                EXPECT_STREQ(e.what(), "Section 7 doesn't have a logfile.");
            }
        }
    }
    // An absolute path inside the archive's directory is one of its files.
    tmp.write("in.log", "in\n");
    LogSection inside(archive, rec({{"id", "8"}, {"log_file", tmp / "in.log"}}), "h");
    EXPECT_EQ(run_loop(inside.read_logs()).at("file_content"), Value("in\n"));
    // A missing file inside the directory is a different error from a refused path, so a caller
    // can tell them apart.
    LogSection missing(archive, rec({{"id", "9"}, {"log_file", "gone.log"}}), "h");
    EXPECT_THROW(run_loop(missing.read_logs()), runtime::FileNotFoundError);
}

TEST_F(SectionTest, DotDotPartsThatStayInsideAreRead) {
    tmp.write("in.log", "in\n");
    tmp.write("logs/sub/keep", "");
    // A path may leave the directory and come back: '../' plus this name ends inside, and it is
    // the end that counts.
    const std::string self = tmp.path().filename().string();
    for (const std::string& log_file : {std::string("logs/../in.log"), std::string("logs/sub/../../in.log"),
                                        std::string("./logs/./../in.log"),
                                        "../" + self + "/in.log", (tmp.path() / "logs/../in.log").string()}) {
        SCOPED_TRACE(log_file);
        LogSection view(archive, rec({{"id", "10"}, {"log_file", log_file}}), "h");
        EXPECT_EQ(run_loop(view.read_logs()).at("file_content"), Value("in\n"));
        EXPECT_EQ(run_loop(view.read_log_lines()).at("file_content"), Value("in\n"));
    }
    // Inside but missing: the read's own not-found error.
    LogSection missing(archive, rec({{"id", "11"}, {"log_file", "logs/../gone.log"}}), "h");
    EXPECT_THROW(run_loop(missing.read_logs()), runtime::FileNotFoundError);
}

// Pages after the first come from the file kept open on the loop: each still sees the file's
// current bytes, and a change of what the name leads to is judged afresh.
TEST_F(SectionTest, LaterPagesFollowChangesOfTheFileAndItsPath) {
    namespace fs = std::filesystem;
    support::TempDir outside;
    const std::string secret = outside.write("t.log", "secret\n");
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* want;  // the page after the change; null: refused
    };
    const Case cases[] = {
        {"rewritten in place", [&] { tmp.write("logs/t.log", "second\n"); }, "second\n"},
        {"grown", [&] { std::ofstream(tmp / "logs/t.log", std::ios::app) << "more\n"; }, "first\nmore\n"},
        {"renamed over", [&] { tmp.write("logs/new", "newer\n"); fs::rename(tmp / "logs/new", tmp / "logs/t.log"); },
         "newer\n"},
        {"replaced by a link out", [&] { fs::remove(tmp / "logs/t.log"); fs::create_symlink(secret, tmp / "logs/t.log"); },
         nullptr},
        {"directory replaced by a link out",
         [&] { fs::rename(tmp / "logs", tmp / "old"); fs::create_symlink(outside.path(), tmp / "logs"); }, nullptr},
        {"removed", [&] { fs::remove(tmp / "logs/t.log"); }, "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "old");
        // After the case with the replaced directory, logs is a symbolic link. remove_all deletes
        // the link and doesn't follow it, so the outside file is still there.
        fs::remove_all(tmp / "logs");
        tmp.write("logs/t.log", "first\n");
        LogSection view(archive, rec({{"id", "12"}, {"log_file", "logs/t.log"}}), "h");
        // Two reads before the change, so that the second is already a later page and the file is
        // open when the change happens.
        for (int read = 0; read < 2; ++read) EXPECT_EQ(run_loop(view.read_logs()).at("file_content"), Value("first\n"));
        c.change();
        if (c.want && std::string_view(c.want) == "missing") {
            EXPECT_THROW(run_loop(view.read_logs()), runtime::FileNotFoundError);
        } else if (c.want) {
            EXPECT_EQ(run_loop(view.read_logs()).at("file_content"), Value(c.want));
            EXPECT_EQ(run_loop(view.read_logs(1, 3)).at("file_content"), Value(std::string(c.want).substr(1, 3)));
        } else {
            EXPECT_THROW(run_loop(view.read_logs()), runtime::Error);
        }
    }
}

TEST_F(SectionTest, AdvertisedLinkHashAndRecordSharing) {
    Value record = rec({{"id", 7}});
    // Built while no advertised address is set, so the record gets no link. The sections below
    // share the record instead of copying it: what a constructor writes shows in record.
    LogSection plain(archive, record, "h", "R1");
    EXPECT_FALSE(record.contains("light_logviewer_url"));
    korvex::log::commands::parser::ADVERTISED_URL = "https://results.example/";
    LogSection linked(archive, record, "h", "R1");
    LogSection no_id(archive, record, "h", "");
    // The address is a global, so it is cleared before the checks, and a failing one can't leave
    // it set for other tests.
    korvex::log::commands::parser::ADVERTISED_URL.clear();
    // The trailing slash of the address isn't doubled, and the numeric id appears as text. R1 is
    // still there although no_id was built later without a run id.
    EXPECT_EQ(record.at("light_logviewer_url"), Value("https://results.example/results/R1/run-results/section/7"));
    EXPECT_TRUE(linked.contains("light_logviewer_url"));

    LogSection twin(archive, record, "h");
    // Two sections on one record are equal yet hash apart, and a change to the record leaves the
    // hash as it was.
    EXPECT_NE(plain.hash(), twin.hash());
    EXPECT_TRUE(plain == twin);
    const size_t before = plain.hash();
    record["result"] = "passed";
    EXPECT_EQ(plain.hash(), before);
    EXPECT_THROW(plain.at("absent"), runtime::KeyError);
    EXPECT_TRUE(plain.get("parent_id", "dflt") == Value("dflt"));
}

}  // namespace
