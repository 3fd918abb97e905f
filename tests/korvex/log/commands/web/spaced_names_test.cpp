// Archive members whose names hold a blank, asked for as a browser writes them ("%20"): every file
// route answers with the file, and a file page's address, reloaded, serves the page shell; and
// downloads are offered under the members' own names.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json/json.hpp"
#include "support/native_report.hpp"
#include "support/scoped_env.hpp"
#include "support/served_archive.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

TEST(SpacedNames, FilesWithABlankInTheirNameOpen) {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};  // the viewer extracts below the test's own
    tmp.write("index.html", "shell");
    const std::string log = "first line\nsecond line\n";
    const std::string page = "<p>topology</p>";
    support::ZipBuilder()
        .file("results.json", runtime::json::dumps(support::make_native_report({.sections = 1}).document))
        .file("logs/with space.txt", log)
        .file("reports/topo 1.html", page)
        .file("logs/a%20b.txt", "named with an escape")
        .write(tmp / "job.zip");
    support::ServedArchive served(tmp / "job.zip", tmp.path());

    struct Case {
        std::string label;
        support::HttpReply reply;
        std::string want;   // the body, or the page's text for a raw JSON page
        bool json = false;
    };
    const Case cases[] = {
        {"byte page", served.file("logs/with%20space.txt?raw=1"), log, true},
        {"line page", served.ask("/filelines/logs/with%20space.txt?raw=1&limit=1"), "first line\n", true},
        {"download", served.ask("/download/logs/with%20space.txt"), log},
        {"archived page", served.ask_page("/archive/reports/topo%201.html"), page},
        {"a name holding an escape, decoded once", served.ask("/download/logs/a%2520b.txt"), "named with an escape"},
        {"file page reloaded", served.ask_page("/files/logs/with%20space.txt"), "shell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.reply.status, 200) << c.reply.body;
        if (c.reply.status != 200) continue;
        EXPECT_EQ(c.json ? runtime::json::loads(c.reply.body).as_text() : c.reply.body, c.want);
    }
    EXPECT_EQ(cases[2].reply.header("content-disposition"),
              "attachment; filename=\"with space.txt\"; filename*=UTF-8''with%20space.txt");
}

// Browsers percent-decode `filename`, so a name holding an escape, a blank or a non-ASCII letter
// reaches them in `filename*` too; the archive's own name as well as its members'.
TEST(SpacedNames, DownloadsAreOfferedUnderTheirOwnNames) {
    support::TempDir tmp;
    support::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    const struct {
        std::string member, route, want;
    } cases[] = {
        {"logs/plain.log", "/download/logs/plain.log", "attachment; filename=plain.log"},
        {"logs/a%20b.txt", "/download/logs/a%2520b.txt",
         R"(attachment; filename="a%20b.txt"; filename*=UTF-8''a%2520b.txt)"},
        {"logs/e%25f.txt", "/download/logs/e%2525f.txt",
         R"(attachment; filename="e%25f.txt"; filename*=UTF-8''e%2525f.txt)"},
        {"logs/c d.txt", "/download/logs/c%20d.txt", R"(attachment; filename="c d.txt"; filename*=UTF-8''c%20d.txt)"},
        {"logs/café ü.log", "/download/logs/caf%C3%A9%20%C3%BC.log",
         R"(attachment; filename="café ü.log"; filename*=UTF-8''caf%C3%A9%20%C3%BC.log)"},
        {"job 1%.zip", "/download", R"(attachment; filename="job 1%.zip"; filename*=UTF-8''job%201%25.zip)"},
    };
    support::ZipBuilder zip;
    zip.file("results.json", runtime::json::dumps(support::make_native_report({.sections = 1}).document));
    for (const auto& c : cases)
        if (c.member.starts_with("logs/")) zip.file(c.member, c.member);
    zip.write(tmp / "job 1%.zip");
    support::ServedArchive served(tmp / "job 1%.zip", tmp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        auto reply = served.ask(c.route);
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("content-disposition"), c.want);
    }
}

}  // namespace
