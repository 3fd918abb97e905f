/*
 * Tests FileHandler, which lists a directory tree and reads files in pages; each operation is run
 * to its end by run_loop. Reading nests two ranges: log_start and log_size pick a window of the
 * file, then offset and limit pick a page inside it, in bytes or in lines. Listings and file reads
 * are held to the handler's directory, links included. The last tests cover files kept open
 * between reads, which belong to a thread and are shared out among its handlers under one limit.
 */
#include "korvex/log/commands/files/file_handler.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/error.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::FileHandler;
using runtime::Value;
using support::run_loop;

std::string text_of(const Value& page) { return page.at("file_content").as_text(); }
int64_t count_of(const Value& page) { return page.at("count").as_int(); }

// "0123456789" repeated: byte i of the file is the digit i % 10, so a page names its range.
std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
    return s;
}

TEST(FileHandlerListdir, SortsSkipsIgnoredAndNumbersEntries) {
    support::TempDir tmp;
    tmp.write("__pycache__/x.pyc", "");
    tmp.write("A/inner.txt", "12345");
    tmp.write("b.txt", "");
    std::filesystem::create_directories(tmp.path() / "c");
    tmp.write("c/taskresults/deep.txt", "");
    tmp.write("c/report.pyc", "");
    FileHandler handler(tmp.path());
    Value listing = run_loop(handler.listdir());

    struct Row { const char* id; Value parent_id; const char* item_path; bool is_dir; };
    // An id is the depth and the position among its siblings. The ignored __pycache__ sorts before
    // A, unlike in byte order, and still uses up position 0, so A becomes 0-1. Top-level entries
    // have the integer 0 as parent, not a text id.
    const Row want[] = {
        {"0-1", 0, "A", true},
        {"1-0", "0-1", "A/inner.txt", false},
        {"0-2", 0, "b.txt", false},
        {"0-3", 0, "c", true},  // c holds only ignored entries: nothing follows it
    };
    ASSERT_EQ(listing.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].item_path);
        const Value& e = listing.as_list()[i];
        EXPECT_EQ(e.at("id"), Value(want[i].id));
        // The kind is checked as well, so that the integer 0 of the top level is not confused with
        // a text id.
        EXPECT_EQ(e.at("parent_id").kind(), want[i].parent_id.kind());
        EXPECT_EQ(e.at("parent_id"), want[i].parent_id);
        EXPECT_EQ(e.at("item_path"), Value(want[i].item_path));
        EXPECT_EQ(e.at("is_dir"), Value(want[i].is_dir));
    }
    EXPECT_EQ(listing.as_list()[1].at("file_name"), Value("inner.txt"));
    EXPECT_EQ(listing.as_list()[1].at("file_size"), Value(5));
}

TEST(FileHandlerListdir, SiblingDirectoriesShareIdsButNotParents) {
    support::TempDir tmp;
    tmp.write("x/one", "");
    tmp.write("y/two", "");
    // The temporary handler lives until the end of this full expression, so it outlasts the
    // listing that run_loop waits for.
    Value listing = run_loop(FileHandler(tmp.path()).listdir());
    ASSERT_EQ(listing.size(), 4u);
    // Numbering starts again in every directory, so one and two both get 1-0. Only the parent_id,
    // together with the order of the entries, tells them apart.
    EXPECT_EQ(listing.as_list()[1].at("id"), listing.as_list()[3].at("id"));
    EXPECT_EQ(listing.as_list()[1].at("parent_id"), listing.as_list()[0].at("id"));
    EXPECT_EQ(listing.as_list()[3].at("parent_id"), listing.as_list()[2].at("id"));
}

TEST(FileHandlerListdir, LinkCyclesAndLinksLeavingTheDirectoryAreNotFollowed) {
    support::TempDir tmp, outside;
    outside.write("secret.txt", "s");
    tmp.write("d/file", "");
    // Leads back to the root, so following it would give d/loop/d/loop and so on. The expected
    // paths hold both links as entries of their own with nothing beneath them.
    std::filesystem::create_directory_symlink(tmp.path(), tmp.path() / "d" / "loop");
    std::filesystem::create_directory_symlink(outside.path(), tmp.path() / "out");
    Value listing = run_loop(FileHandler(tmp.path()).listdir());
    std::vector<std::string> paths;
    for (const auto& e : listing.as_list()) paths.push_back(e.at("item_path").as_text());
    EXPECT_EQ(paths, (std::vector<std::string>{"d", "d/file", "d/loop", "out"}));
}

TEST(FileHandlerListdir, VanishedAndPartialEntriesAreLeftOut) {
    support::TempDir tmp;
    tmp.write("a.txt", "a");
    tmp.write(".korvex-part.results.json.1.0", "{");  // a file still being written
    // A link whose target is gone stats like an entry removed after the directory was read.
    std::filesystem::create_symlink(tmp.path() / "gone", tmp.path() / "dangling");
    Value listing = run_loop(FileHandler(tmp.path()).listdir());
    std::vector<std::string> paths;
    for (const Value& e : listing.as_list()) paths.push_back(e.at("item_path").as_text());
    EXPECT_EQ(paths, std::vector<std::string>{"a.txt"});
}

TEST(FileHandlerListdir, DeepTreesAreListedToABoundedDepth) {
    support::TempDir tmp;
    // 1000 nested directories, made level by level from descriptors.
    int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Each parent is closed once its child is open, so two of these descriptors at most are open
    // at once however deep the tree gets.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    ::close(::openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0600));
    ::close(fd);
    Value listing = run_loop(FileHandler(tmp.path()).listdir());
    const auto& entries = listing.as_list();
    // Every level holds a single entry, so the number of entries equals the depth reached. Depths
    // count from 0, which makes the last one kMaxListDepth - 1.
    ASSERT_EQ(entries.size(), static_cast<size_t>(korvex::log::commands::kMaxListDepth));
    EXPECT_EQ(entries.back().at("id"), Value(std::to_string(korvex::log::commands::kMaxListDepth - 1) + "-0"));
    EXPECT_EQ(entries.back().at("parent_id"), entries[entries.size() - 2].at("id"));
    // The last entry is still a directory: the listing stopped at the bound and never came to
    // leaf.txt.
    EXPECT_TRUE(entries.back().at("is_dir").as_bool());
}

TEST(FileHandlerListdir, FolderOutsideTheDirectoryIsNotFound) {
    support::TempDir tmp;
    // These lead to directories that exist, so the error comes from their place outside the
    // handler's directory and reads the same as for a missing folder.
    for (const char* folder : {"..", "../..", "/etc"}) {
        SCOPED_TRACE(folder);
        EXPECT_THROW(run_loop(FileHandler(tmp.path()).listdir(folder)), runtime::FileNotFoundError);
    }
}

TEST(FileHandlerReadBytes, WindowsAndPages) {
    support::TempDir tmp;
    const std::string file = tmp.write("log", digits(100));
    struct Case { int64_t log_start, log_size, offset, limit; int64_t count; std::string text; };
    // The count is the window's size when log_size is positive, otherwise the size of the whole
    // file, even from start 40. A limit of 0 means everything at offset 0 but nothing at offset 5.
    // In the row 40, 30, 10, 50 the page starts at byte 50 and is clipped at the window's end,
    // byte 70. With INT64_MAX as start, adding the offset must not overflow.
    const Case cases[] = {
        {0, -1, 0, 0, 100, digits(100)},
        {0, -1, 90, 20, 100, "0123456789"},
        {0, -1, 100, 10, 100, ""},
        {0, -1, 5, 0, 100, ""},
        {40, 30, 10, 50, 30, digits(70).substr(50)},
        {40, -1, 0, 0, 100, digits(100).substr(40)},
        {0, 0, 0, 0, 100, digits(100)},
        {10, 5, 0, 0, 5, "01234"},
        {INT64_MAX, 10, 5, 5, 10, ""},  // a window past any end, however large its start
    };
    FileHandler handler(tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.log_start << "/" << c.log_size << "/" << c.offset << "/" << c.limit);
        Value page = run_loop(handler.read_bytes(file, c.log_start, c.log_size, c.offset, c.limit));
        EXPECT_EQ(count_of(page), c.count);
        EXPECT_EQ(text_of(page), c.text);
    }
}

TEST(FileHandlerReadBytes, MissingFile) {
    support::TempDir tmp;
    FileHandler handler(tmp.path());
    // Offset 60 lies beyond the 50-byte window, so the answer follows from the numbers alone and
    // the missing file is no error. Without a size, or with an offset inside the window, the file
    // is needed and its absence raises.
    Value page = run_loop(handler.read_bytes(tmp / "none", 0, 50, 60, 0));
    EXPECT_EQ(count_of(page), 50);
    EXPECT_EQ(text_of(page), "");
    EXPECT_THROW(run_loop(handler.read_bytes(tmp / "none")), runtime::FileNotFoundError);
    EXPECT_THROW(run_loop(handler.read_bytes(tmp / "none", 0, 50, 0, 0)), runtime::FileNotFoundError);
}

TEST(FileHandlerReadBytes, MultiByteCharacterCutByAPageEdgeBelongsToThePageItStartsIn) {
    support::TempDir tmp;
    // The literal is split because a hex escape takes every hex digit after it: without the break,
    // c and d would be read as part of \xa9.
    const std::string text = "ab\xc3\xa9" "cd\xe2\x82\xac";  // "abécd€": é at 2-3, € at 6-8
    const std::string file = tmp.write("u", text);
    FileHandler handler(tmp.path());
    struct Case { int64_t offset, limit; std::string want; };
    // A page reads past its limit to finish a character and skips continuation bytes at its start.
    // Neighbouring pages therefore join without loss or repetition: bytes 0 to 2 give "abé" and
    // bytes 3 to 5 give "cd".
    const Case cases[] = {
        {0, 3, "ab\xc3\xa9"},           // é starts at byte 2: completed
        {3, 3, "cd"},                   // its second byte is left out
        {0, 7, "ab\xc3\xa9" "cd\xe2\x82\xac"},
        {7, 10, ""},                    // only continuation bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(text_of(run_loop(handler.read_bytes(file, 0, -1, c.offset, c.limit))), c.want);
    }
    // A character cut by the end of a file still being written is left out, not an error.
    EXPECT_EQ(text_of(run_loop(handler.read_bytes(tmp.write("growing", "ab\xe2\x82"), 0, -1, 0, 0))), "ab");
    EXPECT_EQ(text_of(run_loop(handler.read_bytes(tmp / "growing", 0, -1, 0, 1))), "a");
    EXPECT_EQ(text_of(run_loop(handler.read_lines(tmp / "growing"))), "ab");
    // The byte 0xff occurs nowhere in UTF-8, so unlike a character cut off at the end of the file,
    // more data could not complete it.
    tmp.write("bad", "ok\xff" "ok");
    EXPECT_THROW(run_loop(handler.read_bytes(tmp / "bad")), runtime::DecodeError);
}

TEST(FileHandlerReadLines, WindowCountsAndPages) {
    support::TempDir tmp;
    const std::string file = tmp.write("lines", "aaaa\nbbbb\ncccc\ndddd\neeee\n");
    struct Case { int64_t log_start, log_size; std::optional<int64_t> offset, limit; int64_t count; std::string text; };
    // Each line takes 5 bytes, and a line belongs to the window its first byte is in. From 5 with
    // size 11 the window ends at 16, so dddd, starting at 15, is returned whole; with size 10 it
    // is left out. The count covers the whole window whatever the page. An explicit limit of 0
    // gives no text here, and INT64_MAX added to an offset must not overflow.
    const Case cases[] = {
        {5, 10, {}, {}, 2, "bbbb\ncccc\n"},  // a window ending at a line end stops there
        {5, 11, {}, {}, 3, "bbbb\ncccc\ndddd\n"},  // a line starting inside the window is its own
        {5, 9, {}, {}, 2, "bbbb\ncccc\n"},
        {5, 0, {}, {}, 4, "bbbb\ncccc\ndddd\neeee\n"},
        {5, -1, {}, {}, 4, "bbbb\ncccc\ndddd\neeee\n"},
        {5, 10, 1, 1, 2, "cccc\n"},
        {5, 10, 0, 0, 2, ""},
        {5, 10, 7, 5, 2, ""},
        {7, 3, {}, {}, 1, "bb\n"},                  // a start inside a line
        {7, 4, {}, {}, 2, "bb\ncccc\n"},
        {100, -1, {}, {}, 0, ""},
        {5, 10, 1, INT64_MAX, 2, "cccc\n"},
    };
    FileHandler handler(tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.log_start << "/" << c.log_size << "/" << c.offset.value_or(-9));
        Value page = run_loop(handler.read_lines(file, c.offset, c.limit, c.log_start, c.log_size));
        EXPECT_EQ(count_of(page), c.count);
        EXPECT_EQ(text_of(page), c.text);
    }
    // An offset without a limit is refused: the two are given together or not at all.
    EXPECT_THROW(run_loop(handler.read_lines(file, 2, std::nullopt)), runtime::TypeError);
    EXPECT_THROW(run_loop(handler.read_lines(tmp / "none")), runtime::FileNotFoundError);
}

// Pages far into a window of many read chunks, against the lines taken one by one.
TEST(FileHandlerReadLines, PagesAcrossManyChunksMatchTheLinesOneByOne) {
    support::TempDir tmp;
    std::vector<std::string> lines;
    std::string body;
    for (int i = 0; i < 120000; ++i) {
        // The 0 to 6 dots vary the line lengths, so that read chunks end at different places
        // within lines.
        lines.push_back("line " + std::to_string(i) + std::string(static_cast<size_t>(i % 7), '.') + "\n");
        body += lines.back();
    }
    const std::string file = tmp.write("many", body);
    // The window skips the first two lines, so its line k is lines[k + 2], which is the shift used
    // when the expected text is built.
    const int64_t start = static_cast<int64_t>(lines[0].size() + lines[1].size());
    int64_t through_100000 = 0;  // the window of lines 2 .. 99999, ending at a line end
    for (int i = 2; i < 100000; ++i) through_100000 += static_cast<int64_t>(lines[static_cast<size_t>(i)].size());
    struct Case { int64_t log_size, offset, limit, count; };
    const Case cases[] = {
        {-1, 0, 3, 119998}, {-1, 65000, 4, 119998}, {-1, 119996, 5, 119998},
        {through_100000, 99995, 10, 99998}, {through_100000 + 1, 99997, 10, 99999}, {through_100000, 40000, 1, 99998},
    };
    FileHandler handler(tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.log_size << "/" << c.offset);
        Value page = run_loop(handler.read_lines(file, c.offset, c.limit, start, c.log_size));
        std::string want;
        for (int64_t i = c.offset; i < std::min(c.offset + c.limit, c.count); ++i) want += lines[static_cast<size_t>(i + 2)];
        EXPECT_EQ(count_of(page), c.count);
        EXPECT_EQ(text_of(page), want);
    }
}

TEST(FileHandlerReadLines, CarriageReturnsStayAndLongLinesCrossReadChunks) {
    support::TempDir tmp;
    const std::string long_line = std::string(600 * 1024, 'x') + "\n";
    const std::string file = tmp.write("crlf", "one\r\n" + long_line + "three");
    FileHandler handler(tmp.path());
    Value all = run_loop(handler.read_lines(file));
    // A carriage return does not end a line and stays in the text; the last piece counts as a line
    // even without a line feed.
    EXPECT_EQ(count_of(all), 3);
    EXPECT_EQ(text_of(all), "one\r\n" + long_line + "three");
    EXPECT_EQ(text_of(run_loop(handler.read_lines(file, 1, 1))), long_line);
    EXPECT_EQ(text_of(run_loop(handler.read_lines(file, 2, 5))), "three");
    // 0xc3 announces a second byte, but "(" cannot be one. The sequence is broken inside the file,
    // not merely unfinished at its end, so it raises.
    tmp.write("bad", "fine\nbad\xc3(\n");
    EXPECT_THROW(run_loop(handler.read_lines(tmp / "bad")), runtime::DecodeError);
}

TEST(FileHandlerReadFile, ShapesByGuessedType) {
    support::TempDir tmp;
    tmp.write("notes", "plain\n");
    tmp.write("data.svg", "<svg/>");
    FileHandler handler(tmp.path());
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        Value plain = run_loop(handler.read_file("notes", flag));
        EXPECT_EQ(plain.at("file_name"), Value("notes"));
        EXPECT_EQ(plain.at("file_content"), Value("plain\n"));
        EXPECT_EQ(plain.at("content_type"), Value("text/plain"));
        // The type is guessed from the name. For a .png the failure is told in the content and the
        // name comes under filename, not file_name; a missing .txt raises instead.
        Value image = run_loop(handler.read_file("missing.png", flag));
        EXPECT_EQ(image.at("filename"), Value("missing.png"));
        EXPECT_EQ(image.at("file_content"), Value("Could not read file."));
        EXPECT_FALSE(image.contains("content_type"));
        EXPECT_EQ(run_loop(handler.read_file("data.svg", flag)).at("content_type"), Value("image/svg+xml"));
    }
    EXPECT_THROW(run_loop(handler.read_file("missing.txt")), runtime::FileNotFoundError);
}

TEST(FileHandlerReadFile, NamesLeadingOutsideTheDirectoryAreNotRead) {
    support::TempDir tmp, outside;
    const std::string secret = outside.write("secret.txt", "s");
    std::filesystem::create_symlink(secret, tmp.path() / "link.txt");
    FileHandler handler(tmp.path());
    // Climbs out and down into the other temporary directory, which lies beside this one. All
    // three names lead to a file that exists, so not found can only come from its place outside.
    const std::string escape = "../" + outside.path().filename().string() + "/secret.txt";
    for (const std::string& name : {escape, secret, std::string("link.txt")}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(run_loop(handler.read_file(name)), runtime::FileNotFoundError);
    }
}

}  // namespace

namespace {

size_t open_descriptors() {
    size_t n = 0;
    // Walking the directory opens a descriptor of its own, which is part of every count, so
    // differences between two counts stay exact.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

// A log read from outside keeps its file open for the next pages; however many handlers (one per
// archive) have read one, the files kept open stay few, and a handler's go with it.
TEST(FileHandlerKeptFiles, FewAcrossEveryHandlerAndClosedWithTheirHandler) {
    support::TempDir tmp;
    const std::string log = tmp.write("task.log", digits(100));
    auto read = [&](FileHandler& handler) {
        auto page = run_loop(handler.read_bytes_inside(tmp.path(), log, 0, -1, 0, 10));
        // A fatal assertion returns from the enclosing function without a value, so this lambda
        // has to return void. It also guards the dereference below.
        ASSERT_TRUE(page);
        EXPECT_EQ(text_of(*page), "0123456789");
    };
    {
        FileHandler warm(tmp.path());  // the loop and its workers start on the first read
        read(warm);
    }
    // Taken after the warm handler is gone: the count includes what the loop keeps open, but no
    // log file.
    const size_t before = open_descriptors();
    std::vector<std::unique_ptr<FileHandler>> handlers;
    // With one kept file per handler and no common limit, three times the allowed number would be
    // open after this loop.
    for (size_t i = 0; i < 3 * korvex::log::commands::kMaxInsideFiles; ++i) {
        handlers.push_back(std::make_unique<FileHandler>(tmp.path()));
        read(*handlers.back());
        read(*handlers.back());  // from the file kept
    }
    EXPECT_LE(open_descriptors(), before + korvex::log::commands::kMaxInsideFiles);
    handlers.clear();
    EXPECT_EQ(open_descriptors(), before);
}

// A handler destroyed after its thread's kept files are gone (one held by a thread's own object or
// by a static, as the program exits) has nothing left to close, and touches nothing of them.
TEST(FileHandlerKeptFiles, AHandlerOutlivingItsThreadsKeptFilesEndsCleanly) {
    support::TempDir tmp;
    const std::string log = tmp.write("task.log", digits(10));
    // Thread-local objects are destroyed as their thread ends, in reverse order of construction. A
    // thread of its own makes that happen at the join, while the test is still running and tmp
    // still exists.
    std::thread([&] {
        // Made before the thread's kept files, so destroyed after them.
        thread_local std::unique_ptr<FileHandler> late;
        late = std::make_unique<FileHandler>(tmp.path());
        auto* kept = korvex::log::commands::InsideFiles::of_this_thread();
        ASSERT_NE(kept, nullptr);
        // Gives the thread's object a file to close as it ends, so the handler destroyed
        // afterwards meets kept files that were really in use.
        kept->keep(1, tmp.str(), log, {});
    }).join();
}
