/*
 * Builds small zip archives with ZipBuilder, extracts them with ZipReader into a temporary
 * directory and checks what ends up on disk. The hostile shapes (parent paths, absolute names,
 * links, overlapping data, false sizes) must neither write outside the target nor leave partial
 * files. The reader tests cover opening, picking members by raw or by cleaned name, restoring
 * removed files and the directory digest. Most tests extract into an `out` directory beside the
 * archive, so that files_below() can tell what landed inside from what landed next to it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/fs/unique_fd.hpp"
#include "runtime/zip/zip.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace fs = std::filesystem;
using runtime::zip::ExtractLimits;
using runtime::zip::ZipReader;
using support::ZipBuilder;

namespace {

using support::read_file;

// The names a reader extracts files under, sorted, each once.
std::vector<std::string> file_names(const ZipReader& reader) {
    std::vector<std::string> names;
    reader.for_each_file_name([&names](std::string_view name) { names.emplace_back(name); });
    // std::unique drops only neighbouring equals, so the names must be sorted first. Duplicates
    // arise because different member names can clean to the same path.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Every path below `root` that is a file or a link, relative to it.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // is_directory() follows links, so a link to a directory needs the second test to be
        // counted. The iterator itself does not descend into such links.
        if (!e.is_directory() || e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
    }
    return out;
}

// Cleaning works on components split at `/` and drops "..", rather than resolving it: "a/../../b"
// becomes "a/b", not "b". Three dots are a normal name, and a backslash is an ordinary character.
// A name made up of dropped parts cleans to the empty string.
TEST(CleanMemberName, DropsEmptyDotAndParentComponents) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b.txt", "a/b.txt"},       {"../evil", "evil"},     {"/abs/x", "abs/x"},
        {"a/../../b", "a/b"},         {"./a//b/", "a/b"},      {"..", ""},
        {"/", ""},                    {"...", "..."},          {"a\\..\\b", "a\\..\\b"},
    };
    for (auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(runtime::zip::clean_member_name(in), want);
    }
}

// One archive shape: `build` adds its members to an empty builder, and `want` is compared with the
// paths relative to the extraction directory.
struct HostileCase {
    std::string label;
    std::function<void(ZipBuilder&)> build;
    std::set<std::string> want;  // files below the extraction directory afterwards
};

class HostileZip : public testing::TestWithParam<HostileCase> {};

// Extraction goes into `out`, but the search covers the whole temporary root. A file that escaped
// by one level would therefore show up as "../evil" and break both the set comparison and the
// prefix check.
TEST_P(HostileZip, ExtractsNothingOutsideItsDirectory) {
    support::TempDir root;
    fs::create_directory(root.path() / "out");
    ZipBuilder builder;
    GetParam().build(builder);
    builder.write(root / "a.zip");

    try {
        ZipReader(root / "a.zip").extract_all(root / "out");
    } catch (const runtime::Error&) {
        // Some shapes are refused part-way; what matters is where files landed.
    }
    auto outside = files_below(root.path());
    // The archive itself lies beside `out` and would otherwise count as an escaped file.
    outside.erase("a.zip");
    std::set<std::string> inside;
    // Paths are made relative to `out`, so "out/evil" turns into "evil", and anything outside
    // starts with "..".
    for (auto& f : outside) inside.insert(fs::relative(root.path() / f, root.path() / "out").string());
    EXPECT_EQ(inside, GetParam().want);
    for (auto& f : inside) EXPECT_FALSE(f.starts_with("..")) << f;
    // The temporary root cannot show a file written at an absolute path, so the filesystem root is
    // looked at directly.
    EXPECT_FALSE(fs::exists("/korvex-abs-test-member"));
}

// Parent and absolute names are expected inside the directory under their cleaned names, for
// example "a/../../evil2" as "a/evil2". In write_through_link, `sub` is extracted as a plain file,
// so "sub/evil" has no directory to go to and is absent. Names that clean to nothing write
// nothing, while the member after them still comes out. The labels become test names, which
// googletest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HostileZip,
    testing::Values(
        HostileCase{"parent", [](ZipBuilder& b) { b.file("../evil", "x").file("a/../../evil2", "y"); }, {"evil", "a/evil2"}},
        HostileCase{"absolute", [](ZipBuilder& b) { b.file("/korvex-abs-test-member", "x"); }, {"korvex-abs-test-member"}},
        HostileCase{"symlink_is_plain_file", [](ZipBuilder& b) { b.symlink("link", "/etc/passwd"); }, {"link"}},
        // The classic escape: a link member, then a file written "through" it.
        HostileCase{"write_through_link", [](ZipBuilder& b) { b.symlink("sub", "..").file("sub/evil", "x"); }, {"sub"}},
        HostileCase{"duplicates", [](ZipBuilder& b) { b.file("dup.txt", "first").file("dup.txt", "second"); }, {"dup.txt"}},
        HostileCase{"only_dots", [](ZipBuilder& b) { b.file("..", "x").dir("../").file("ok", "y"); }, {"ok"}}),
    [](const auto& info) { return info.param.label; });

TEST(ZipExtract, SymlinkMemberHoldsLinkTextAndDuplicatesKeepTheLast) {
    support::TempDir root;
    ZipBuilder().symlink("link", "/etc/passwd").file("d.txt", "one").file("d.txt", "two").write(root / "a.zip");
    ZipReader(root / "a.zip").extract_all(root.str());
    // This check comes first because reading through a real link would return the target's
    // content; the next line then shows that the link text itself became the file's content.
    EXPECT_FALSE(fs::is_symlink(root.path() / "link"));
    EXPECT_EQ(read_file(root.path() / "link"), "/etc/passwd");
    EXPECT_EQ(read_file(root.path() / "d.txt"), "two");
}

// Covers links that were in the target before extraction. A link at the member's own path is
// replaced, whereas a link standing where a parent directory is needed makes extraction fail with
// OSError. In both cases the file behind the link keeps its content.
TEST(ZipExtract, ExistingLinksInTheDirectoryAreNeverWrittenThrough) {
    support::TempDir root, elsewhere;
    fs::create_directory(root.path() / "out");
    std::string victim = elsewhere.write("victim.txt", "keep");
    // `sub` leads out of the target directory to where the victim file lies, and `file.txt` links
    // to that file directly.
    fs::create_directory_symlink(elsewhere.path(), root.path() / "out" / "sub");
    fs::create_symlink(victim, root.path() / "out" / "file.txt");
    ZipBuilder().file("file.txt", "new").write(root / "a.zip");
    ZipReader(root / "a.zip").extract_all(root / "out");
    // The link is replaced by the member, the file it pointed to is untouched.
    EXPECT_FALSE(fs::is_symlink(root.path() / "out" / "file.txt"));
    EXPECT_EQ(read_file(victim), "keep");

    // Following `sub` would reach the real victim.txt, so its unchanged content proves that the
    // link was not taken.
    ZipBuilder().file("sub/victim.txt", "overwritten").write(root / "b.zip");
    EXPECT_THROW(ZipReader(root / "b.zip").extract_all(root / "out"), runtime::OSError);
    EXPECT_EQ(read_file(victim), "keep");
}

// An archive, the limits to extract it under and a piece of the message expected, which shows that
// the intended limit stopped it and not some other error.
struct LimitCase {
    std::string label;
    std::function<void(ZipBuilder&)> build;
    ExtractLimits limits;
    std::string message_part;
};

TEST(ZipExtract, LimitsRefuseBeforeWritingAndLeaveNoPartialFile) {
    // The second case has two members of 600 bytes, each under the limit of 1000 but 1200
    // together, so the sum must be checked. The third raises the total limit to its maximum, which
    // leaves free space as the deciding check. The last declares 1000 bytes and inflates to
    // 1,048,576, which can only be noticed while inflating, so the member before it may already be
    // on disk.
    const LimitCase cases[] = {
        {"member count", [](ZipBuilder& b) { b.many(11); }, {.max_members = 10}, "11 members, more than the limit of 10"},
        {"declared total", [](ZipBuilder& b) { b.file("a", std::string(600, 'a')).file("b", std::string(600, 'b')); },
         {.max_total_size = 1000}, "declares 1200 bytes"},
        {"declared past free space",
         [](ZipBuilder& b) { b.past_free_space(std::filesystem::temp_directory_path().string()); },
         {.max_total_size = UINT64_MAX}, "Not enough free space"},
        {"inflates past declared", [](ZipBuilder& b) { b.file("ok", "fine").lying_file("bomb", std::string(1 << 20, '\0'), 1000); },
         {}, "inflates past its declared size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        support::TempDir root;
        fs::create_directory(root.path() / "out");
        ZipBuilder builder;
        c.build(builder);
        builder.write(root / "a.zip");
        ZipReader reader(root / "a.zip");
        try {
            reader.extract_all(root / "out", c.limits);
            // Reached only if nothing was thrown. ADD_FAILURE records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "extraction succeeded";
        } catch (const runtime::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
        for (auto& f : files_below(root.path() / "out")) {
            // Just the complete member `ok` may remain, from the last case; a partly written
            // `bomb` would fail here.
            EXPECT_EQ(f, "ok") << "left behind";
        }
    }
}

// Points the central directory entry of every member after the first at the first member's
// data, as the non-recursive zip bomb does: one stream, written once per entry.
void overlap_members(const fs::path& zip) {
    std::string bytes = read_file(zip);
    // Signature that starts each central directory entry. The search over raw bytes relies on
    // these four bytes not occurring within the members' data.
    const std::string central("PK\x01\x02", 4);
    size_t first = bytes.find(central);
    // ASSERT macros return from the function on failure, so the helper has to return void.
    ASSERT_NE(first, std::string::npos);
    for (size_t at = bytes.find(central, first + 4); at != std::string::npos; at = bytes.find(central, at + 4)) {
        // In a central directory entry, bytes 42 to 45 hold the offset of the member's local
        // header. Copying the first entry's offset makes every later entry read the first member's
        // data, while names and sizes stay as they were.
        std::memcpy(bytes.data() + at + 42, bytes.data() + first + 42, 4);
    }
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ZipExtract, OverlappingMembersAreRefusedBeforeAnythingIsWritten) {
    support::TempDir root;
    fs::create_directory(root.path() / "out");
    const std::string data(100000, 'z');
    // The three members have equal content, so the redirected entries agree with the data they
    // point at and overlap is what remains to object to.
    ZipBuilder().file("a", data).file("b", data).file("c", data).write(root / "bomb.zip");
    overlap_members(root / "bomb.zip");
    try {
        ZipReader(root / "bomb.zip").extract_all(root / "out");
        ADD_FAILURE() << "extracted";
    } catch (const runtime::zip::BadZipFile& e) {
        EXPECT_NE(std::string(e.what()).find("members overlap"), std::string::npos) << e.what();
    }
    // The overlap has to be found from the directory before the first file is created, so not even
    // the valid member `a` may exist.
    EXPECT_TRUE(files_below(root.path() / "out").empty());
    // The same members side by side extract.
    ZipBuilder().file("a", data).file("b", data).write(root / "fine.zip");
    // The directory is still empty at this point, so the count of two comes from this archive
    // alone.
    ZipReader(root / "fine.zip").extract_all(root / "out");
    EXPECT_EQ(files_below(root.path() / "out").size(), 2u);
}

// When an earlier member occupies a path in the wrong role, the later one is left out and
// extraction goes on without an exception. In the first case `a` is a file, so "a/b" has no
// directory; in the second "d/e" has made `d` a directory, which the file `d` does not replace.
// The last member of each archive shows that the rest still comes out.
TEST(ZipExtract, MembersWhosePathIsTakenAreSkippedNotFatal) {
    struct Case {
        std::string label;
        std::function<void(ZipBuilder&)> build;
        std::set<std::string> want;
    };
    const Case cases[] = {
        {"file then below it", [](ZipBuilder& b) { b.file("a", "x").file("a/b", "y").file("c", "z"); }, {"a", "c"}},
        {"dir then file", [](ZipBuilder& b) { b.file("d/e", "1").file("d", "2").file("f", "3"); }, {"d/e", "f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        support::TempDir root;
        fs::create_directory(root.path() / "out");
        ZipBuilder builder;
        c.build(builder);
        builder.write(root / "a.zip");
        ZipReader(root / "a.zip").extract_all(root / "out");
        std::set<std::string> files;
        for (auto& e : fs::recursive_directory_iterator(root.path() / "out")) {
            if (e.is_regular_file()) files.insert(fs::relative(e.path(), root.path() / "out").string());
        }
        EXPECT_EQ(files, c.want);
    }
}

TEST(ZipExtract, StopFlagEndsTheExtractionWithoutAPartialFile) {
    support::TempDir root;
    fs::create_directory(root.path() / "out");
    ZipBuilder().file("a", std::string(1 << 20, 'a')).write(root / "a.zip");
    // The flag is set before extraction starts, so the outcome does not depend on timing.
    std::atomic<bool> stop{true};
    EXPECT_THROW(ZipReader(root / "a.zip").extract_all(root / "out", {.stop = &stop}), runtime::zip::ExtractionStopped);
    // is_empty() also notices directories, which files_below() would pass over.
    EXPECT_TRUE(fs::is_empty(root.path() / "out"));
}

TEST(ZipExtract, MemberCountAndTotalAtTheLimitAreAccepted) {
    support::TempDir root;
    ZipBuilder().many(10, "f", "12345").write(root / "a.zip");
    fs::create_directory(root.path() / "out");
    // Ten members of five bytes make 50 bytes, exactly the limits given, so both bounds are
    // inclusive.
    ZipReader(root / "a.zip").extract_all(root / "out", {.max_total_size = 50, .max_members = 10});
    EXPECT_EQ(files_below(root.path() / "out").size(), 10u);
}

TEST(ZipReader, OpenErrorsByKind) {
    support::TempDir root;
    root.write("text.zip", "this is not a zip file at all, just words");
    root.write("empty.zip", "");
    EXPECT_THROW(ZipReader(root / "missing.zip"), runtime::FileNotFoundError);
    // A FIFO would wait for a writer for ever; a directory is no zip file either.
    ASSERT_EQ(::mkfifo((root / "fifo.zip").c_str(), 0600), 0);
    EXPECT_THROW(ZipReader(root / "fifo.zip"), runtime::NotRegularFileError);
    fs::create_directory(root.path() / "dir.zip");
    EXPECT_THROW(ZipReader(root / "dir.zip"), runtime::OSError);
    // Text without zip structure and a file of zero bytes give the same type and the exact same
    // message.
    for (const char* name : {"text.zip", "empty.zip"}) {
        SCOPED_TRACE(name);
        try {
            ZipReader reader(root / name);
            ADD_FAILURE() << "opened";
        } catch (const runtime::zip::BadZipFile& e) {
            EXPECT_STREQ(e.what(), "File is not a zip file");
        }
    }
}

TEST(ZipReader, ExtractOneMemberByExactName) {
    support::TempDir root;
    ZipBuilder().dir("logs/").file("logs/results.json", "deep").file("results.json", "v1").file("results.json", "v2")
        .write(root / "a.zip");
    ZipReader reader(root / "a.zip");
    // names() keeps the archive's order, directories and duplicates included.
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"logs/", "logs/results.json", "results.json", "results.json"}));
    fs::create_directory(root.path() / "out");
    // extract() matches the full stored name, so the file of the same base name under logs/ is not
    // taken, and of the two exact matches the last one wins.
    reader.extract("results.json", root / "out");
    EXPECT_EQ(files_below(root.path() / "out"), std::set<std::string>{"results.json"});
    EXPECT_EQ(read_file(root.path() / "out" / "results.json"), "v2");
    EXPECT_THROW(reader.extract("nope.json", root / "out"), runtime::KeyError);
}

TEST(ZipReader, ReadsTheFileItOpenedAndExtractsAFileByTheNameExtractionGivesIt) {
    support::TempDir root;
    ZipBuilder().file("./d/c.txt", "c1").file("d/c.txt", "c2").dir("e/").file("e.txt", "e").write(root / "a.zip");
    ZipBuilder().file("d/c.txt", "other").write(root / "b.zip");
    // The reader is given an open descriptor, with "a.zip" as a mere name: opening that relative
    // path again would not lead to the temporary directory.
    const ZipReader reader(runtime::fs::UniqueFd(::open((root / "a.zip").c_str(), O_RDONLY | O_CLOEXEC)), "a.zip");
    // Taken before the rename below, while the path still names the file that the reader holds
    // open.
    const runtime::fs::FileStamp opened = runtime::fs::FileStamp::of(root / "a.zip");
    EXPECT_EQ(reader.stamp(), opened);
    fs::rename(root / "b.zip", root / "a.zip");  // another zip file at its path now

    const fs::path out = root.path() / "out";
    fs::create_directory(out);
    const runtime::fs::UniqueFd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The lookup uses cleaned names: "./d/c.txt" and "d/c.txt" are one file to extraction, and the
    // later "c2" is its content. Content from the renamed archive would read "other".
    reader.extract_file_at("d/c.txt", dir.get(), out.string());
    EXPECT_EQ(files_below(out), std::set<std::string>{"d/c.txt"});
    EXPECT_EQ(read_file(out / "d" / "c.txt"), "c2") << "the last member of the name, of the file opened";
    // In turn: a directory member, a directory implied by a path, an unknown name, the empty name
    // and a stored name in uncleaned form.
    for (const char* not_a_file : {"e", "d", "nope.txt", "", "./d/c.txt"}) {
        EXPECT_THROW(reader.extract_file_at(not_a_file, dir.get(), out.string()), runtime::KeyError) << not_a_file;
    }
}

TEST(ZipReader, WhatACleanUpRemovedIsExtractedAgainAndNothingElse) {
    support::TempDir root;
    ZipBuilder()
        .file("a.txt", "a")
        .file("d/b.txt", "b")
        .file("d/e/c.txt", "c1")
        .file("./d/e/c.txt", "c2")  // the same file: the last one wins
        .dir("empty/")
        .file("a", "taken")
        .file("a/under", "skipped")  // its path is a file's
        .write(root / "a.zip");
    const ZipReader reader(root / "a.zip");
    const fs::path out = root.path() / "out";
    fs::create_directory(out);
    const runtime::fs::UniqueFd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    reader.extract_all_at(dir.get(), out.string());
    // "a/under" is not on disk because `a` is a file, yet it does not count as missing, since
    // extraction would skip it again.
    EXPECT_EQ(reader.extract_missing_at(dir.get(), out.string()), 0u) << "nothing missing";

    fs::remove(out / "a.txt");
    fs::remove_all(out / "d" / "e");
    fs::remove(out / "empty");
    std::ofstream(out / "d" / "b.txt") << "changed";  // there: left as it is
    // The three restored are a.txt, d/e/c.txt and the directory `empty`; the parent d/e is made
    // again on the way and not counted. The edited d/b.txt exists, so its content is left alone.
    EXPECT_EQ(reader.extract_missing_at(dir.get(), out.string()), 3u);
    EXPECT_EQ(files_below(out), (std::set<std::string>{"a", "a.txt", "d/b.txt", "d/e/c.txt"}));
    EXPECT_EQ(read_file(out / "a.txt"), "a");
    EXPECT_EQ(read_file(out / "d" / "e" / "c.txt"), "c2");
    EXPECT_EQ(read_file(out / "d" / "b.txt"), "changed");
    EXPECT_TRUE(fs::is_directory(out / "empty"));

    // What extraction writes as files, by their cleaned names.
    EXPECT_EQ(file_names(reader), (std::vector<std::string>{"a", "a.txt", "a/under", "d/b.txt", "d/e/c.txt"}));
    // Counts members rather than distinct names: both spellings of d/e/c.txt count, the directory
    // does not, which gives six against five names.
    EXPECT_EQ(reader.file_members(), 6u);
}

TEST(ZipExtract, NoMemberIsWrittenAtTheDirectorysMark) {
    support::TempDir root;
    ZipBuilder()
        .file(".korvex-mark", "theirs")
        .file("./.korvex-mark", "theirs again")
        .file("/.korvex-mark", "theirs from the top")
        .dir(".korvex-mark/")
        .file("a.txt", "a")
        .file("logs/.korvex-mark", "a file of the archive's")  // not the directory's mark
        .write(root / "a.zip");
    // Three files and a directory of this archive clean to the mark's name at the top level and
    // are left out of names and count. The one under logs/ has another path and is kept.
    const ZipReader reader(root / "a.zip");
    EXPECT_EQ(file_names(reader), (std::vector<std::string>{"a.txt", "logs/.korvex-mark"}));
    EXPECT_EQ(reader.file_members(), 2u) << "as many as a listing shows";

    for (const bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "a directory with its mark" : "a directory without one");
        const fs::path out = root.path() / (marked ? "marked" : "unmarked");
        fs::create_directory(out);
        // The mark is written before extraction, so its content shows afterwards whether a member
        // replaced it.
        if (marked) std::ofstream(out / ".korvex-mark") << "mine";
        const runtime::fs::UniqueFd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        reader.extract_all_at(dir.get(), out.string());
        std::set<std::string> want{"a.txt", "logs/.korvex-mark"};
        // In the unmarked directory the file must be absent, so the archive cannot supply a mark
        // of its own.
        if (marked) want.insert(".korvex-mark");
        EXPECT_EQ(files_below(out), want);
        if (marked) {
            EXPECT_EQ(read_file(out / ".korvex-mark"), "mine");
        }
        EXPECT_EQ(read_file(out / "logs" / ".korvex-mark"), "a file of the archive's");
        // Nor is one at the mark's name taken for a member a clean-up removed.
        fs::remove(out / ".korvex-mark");
        EXPECT_EQ(reader.extract_missing_at(dir.get(), out.string()), 0u);
        // symlink_status() does not follow links, so even a dangling link at that name would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(out / ".korvex-mark")));
    }
}

}  // namespace

namespace {

// The directory digest tells one zip file's content from another's, whatever file holds it.
TEST(ZipReader, TheDirectoryDigestFollowsTheContentNotTheFile) {
    support::TempDir tmp;
    // `copy` has the same bytes under another path; `other` differs in one byte of one member,
    // with equal names and sizes; `grown` adds an empty member, so the amount of content stays the
    // same.
    const std::string a = tmp / "a.zip", copy = tmp / "copy.zip", other = tmp / "other.zip", grown = tmp / "grown.zip";
    ZipBuilder().file("x.txt", "x\n").file("logs/y.log", "y\n").write(a);
    fs::copy_file(a, copy);
    ZipBuilder().file("x.txt", "x\n").file("logs/y.log", "z\n").write(other);
    ZipBuilder().file("x.txt", "x\n").file("logs/y.log", "y\n").file("more.txt", "").write(grown);
    const uint64_t digest = ZipReader(a).directory_digest();
    EXPECT_EQ(ZipReader(copy).directory_digest(), digest);
    // Moves the modification time an hour ahead, as the digest must not depend on the file's own
    // metadata.
    fs::last_write_time(copy, fs::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_EQ(ZipReader(copy).directory_digest(), digest) << "touched";
    // Names and sizes match those of the first archive, so a digest over these alone would not
    // tell the two apart.
    EXPECT_NE(ZipReader(other).directory_digest(), digest) << "another member's content";
    EXPECT_NE(ZipReader(grown).directory_digest(), digest) << "another member";
}

}  // namespace
