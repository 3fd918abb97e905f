/*
 * Runs a LogViewerServer on a port and checks what it answers over HTTP: routes and error forms,
 * host and origin checks, sandbox headers, the end of extraction directories and the early parse
 * of the command line's result. The fixture writes archives and a static shell page into a
 * temporary directory, and a server is built over it by the shared helper or from a test's own
 * Options. A ServedApp then serves it for as long as it stays in scope, so extra routes, archives
 * and log handlers are put in place before it is created. It is declared after the server it
 * refers to and so is destroyed first.
 */
#include "korvex/log/commands/web/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "korvex/log/commands/archive/archive.hpp"
#include "runtime/json/json.hpp"
#include "runtime/logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/dir_archive.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "server_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::ArchiveCatalog;
using korvex::log::commands::LogViewerServer;
using korvex::test::DirArchive;
using runtime::Value;

const std::string P = "/private/v1/standalone/results/";

using server_fixture::line;
using server_fixture::task_log;

// Two archives served from plain directories: LOG0000001 a native result, LOG0000002 a Robot
// Framework one. Section ids of saved logs carry the process id so parallel runs never meet.
class Server : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so files that a test adds, such as doc.pdf, do not
    // show up in another one.
    support::TempDir tmp;
    std::string tag = "korvex-server-test-" + std::to_string(::getpid());

    void SetUp() override {
        // The directory a1 plays the unpacked contents and a1.zip the archive file itself; a
        // DirArchive is given both paths.
        tmp.write("a1/tasklog.log", task_log());
        tmp.write("a1/logs/a.log", "a1\na2\na3\n");
        tmp.write("a1/filelines/b.log", "b1\nb2\n");
        tmp.write("a1/report.html", "<p>report</p>");
        tmp.write("a1/report.txt", "plain");
        // The length is passed because the text holds a null byte, where the one-argument
        // constructor would stop. It counts 4 bytes of signature, 8 of "zipbytes", the null and
        // 0xff: 4 + 8 + 1 + 1 = 14.
        tmp.write("a1.zip", std::string("PK\x03\x04zipbytes\0\xff", 14));
        tmp.write("a2/output.xml", "<robot/>");
        tmp.write("a2.zip", "PK");
        // Lies beside the archive directories, not in one; the link made below gives a1 a name
        // that leads out to it.
        tmp.write("outside.txt", "outside");
        // The text by which the tests tell the page shell from an archived file or an error.
        tmp.write("static/index.html", "<html>shell</html>");
        tmp.write("static/favicon.ico", "ico");
        ::symlink((tmp / "outside.txt").c_str(), (tmp / "a1/link.txt").c_str());
    }

    // Both flags matter to the root redirect: it leads to a result when latest is set and an
    // archive is given, and to the plain list when either one is missing.
    std::unique_ptr<LogViewerServer> make_server(bool latest, bool with_archive = true) {
        return server_fixture::make_server(tmp.path(), server_fixture::native_result(tag), latest, with_archive);
    }

    // Spells out the exact error body, with the blank after the colon, so detail("Not Found") is
    // {"detail": "Not Found"}. The text is not escaped, so it must hold no quotes or backslashes.
    static std::string detail(const std::string& text) { return R"({"detail": ")" + text + R"("})"; }
};

struct Expect {
    std::string target;
    int status;
    std::string body;  // exact, or empty to skip
};

// Sends the requests one after another. The trace names the target of a failing row, and EXPECT
// lets the rows after it run as well.
void check_all(int port, const std::vector<Expect>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = support::http_get(port, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

TEST_F(Server, RouteTableAndAnswerForms) {
    auto server = make_server(/*latest=*/true);
    EXPECT_EQ(server->res_uuid, "LOG0000001");
    // Comparing vectors fixes the order of the routes as well as their names, so a new route has
    // to be entered here at its place.
    EXPECT_EQ(server->route_names(),
              (std::vector<std::string>{"results_list", "results", "results_all", "sections", "commands", "files",
                                        "filebytes", "filelines", "download_archive", "download_file", "log_save",
                                        "logfile_sec", "logfile_sec_line", "logfile_cmd", "logfile_cmd_line",
                                        "first_error", "htmlviewer", "index", "redirect", "static_files"}));
    // These two routes bring out the error forms: an HttpError keeps its own status, while another
    // exception becomes a 500 whose body does not repeat "boom". Neither lambda is a coroutine,
    // having no co_ keyword, so it throws when it is called, before there is a Task to wait on.
    server->add_get("/raise403", [](runtime::web::Request) -> runtime::aio::Task<runtime::web::Response> {
        throw runtime::web::HttpError(403);
    });
    server->add_get("/raise", [](runtime::web::Request) -> runtime::aio::Task<runtime::web::Response> {
        throw std::logic_error("boom");
    });
    support::ServedApp served(*server);

    // An unknown id is an error under the API prefix and for an archived page, yet
    // /results/LOG0000042 gets the shell with 200. In the archive route report.html is served as a
    // file, while report.txt gets the shell although a1 holds it. The target with %2F tries to
    // climb out of the archive by escaped slashes and gets the same 404 as a missing page.
    check_all(served.port(), {
        {P + "LOG0000999", 404, detail("Failed to retrive the result")},
        {P + "LOG0000999/files", 404, detail("Failed to retrive the result")},
        {"/results/LOG0000999/archive/report.html", 404, detail("Failed to retrive the result")},
        {"/results", 200, "<html>shell</html>"},
        {"/resultsXYZ", 200, "<html>shell</html>"},
        {"/results/LOG0000042", 200, "<html>shell</html>"},
        {"/results/LOG0000001/archive/report.txt", 200, "<html>shell</html>"},
        {"/results/LOG0000001/archive/report.html", 200, "<p>report</p>"},
        {"/results/LOG0000001/archive/missing.html", 404, detail("Not Found")},
        {"/results/LOG0000001/archive/..%2F..%2Fstatic%2Findex.html", 404, detail("Not Found")},
        {"/favicon.ico", 200, "ico"},
        {"/no-such-file.js", 404, detail("Not Found")},
        {"/raise403", 403, detail("Forbidden")},
        {"/raise", 500, detail("Internal Server Error Occured")},
    });

    // The open access header belongs to API answers, errors included, and to the shell page; the
    // icon and the root redirect go without it.
    auto guard = support::http_get(served.port(), P + "LOG0000999");
    EXPECT_EQ(guard.header("access-control-allow-origin"), "*");
    EXPECT_EQ(guard.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(support::http_get(served.port(), "/results").header("access-control-allow-origin"), "*");
    EXPECT_FALSE(support::http_get(served.port(), "/favicon.ico").has_header("access-control-allow-origin"));

    // The client hands back the 302 itself and does not follow it, so the location can be read.
    auto root = support::http_get(served.port(), "/");
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("location"), "/results/LOG0000001");
    EXPECT_FALSE(root.has_header("access-control-allow-origin"));

    // The path is known but not for this method, which gives 405 and not 404, in the same JSON
    // form as the other errors.
    auto post = support::http_request(served.port(), "POST", "/");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, detail("Method Not Allowed"));
}

TEST_F(Server, HostCheckAgainstDnsRebindingAndOpaqueOrigins) {
    LogViewerServer::Options options{.static_dir = tmp / "static",
                                     .allowed_hosts = {"http://viewer.example:8080/", "Box.Lab."}};
    // No archive is added in this test, so the catalogue gets no function to open one; the list
    // route still answers 200.
    options.make_catalog = [] { return std::make_unique<ArchiveCatalog>(nullptr, false); };
    LogViewerServer server(options);
    support::ServedApp served(server);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string target;
        int status;
    };
    const std::string list = "/private/v1/standalone/results";
    const Case cases[] = {
        {{{"Host", "127.0.0.1:9"}}, list, 200},
        {{{"Host", "[::1]:9"}}, list, 200},
        {{{"Host", "localhost:9"}}, list, 200},
        {{{"Host", "LOCALHOST."}}, list, 200},
        {{{"Host", "viewer.example:1"}}, list, 200},
        {{{"Host", "box.lab"}}, list, 200},
        {{{"Host", "attacker.example:9"}}, list, 421},
        {{{"Host", "attacker.example"}}, "/results", 421},
        {{{"Host", "attacker.example"}}, "/favicon.ico", 421},
        {{{"Host", "localhost.attacker.example"}}, list, 421},
        {{{"Host", "127.0.0.1.attacker.example"}}, list, 421},
        // A sandboxed archived page (or a local file) asks with an opaque origin.
        {{{"Origin", "null"}}, list, 403},
        {{{"Origin", "null"}}, list + "/LOG0000001/sections/1/log_save", 403},
        {{{"Origin", "null"}}, "/favicon.ico", 200},
        {{{"Origin", "http://portal.example"}}, list, 200},
        // Fetch metadata: tags of another site may not make the viewer act.
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, list, 403},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, list + "/LOG0000001/sections/1/log_save", 403},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}, list, 200},
        {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, list, 200},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}}, list, 200},
    };
    for (const auto& c : cases) {
        // Reads the first header without a check, so a case needs at least one.
        SCOPED_TRACE(c.headers[0].first + ": " + c.headers[0].second + " " + c.target);
        auto reply = support::http_request(served.port(), "GET", c.target, c.headers);
        EXPECT_EQ(reply.status, c.status);
        // Refusals must be JSON with a text under "detail"; the wording is left open, so it may
        // change without touching the table.
        if (c.status >= 400) {
            EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
            EXPECT_EQ(runtime::json::loads(reply.body).at("detail").is_text(), true) << reply.body;
        }
    }
}

TEST_F(Server, RefusedHostsAreWarnedAboutOncePerInterval) {
    LogViewerServer::Options options{.static_dir = tmp / "static"};
    options.make_catalog = [] { return std::make_unique<ArchiveCatalog>(nullptr, false); };
    LogViewerServer server(options);
    auto capture = std::make_shared<support::CapturingHandler>();
    auto& log = runtime::logging::get_logger("korvex.log.commands.server");
    // Attached before the first request and taken off after the last one, so the capture sees the
    // lines of this test's requests.
    log.add_handler(capture);
    support::ServedApp served(server);
    // A rebinding page retries, a flood repeats: every request is refused, one line is written.
    for (int i = 0; i < 20; ++i) {
        // The host differs in each of the 20 requests, so the limit has to hold across names; a
        // limit kept per host would write 20 lines.
        auto reply = support::http_request(served.port(), "GET", "/", {{"Host", "attacker" + std::to_string(i) + ".example"}});
        EXPECT_EQ(reply.status, 421);
    }
    log.remove_handler(capture.get());
    int warnings = 0;
    // The comparison gives a bool, which adds 1 for a matching line and 0 for other lines of this
    // logger.
    for (const auto& line : capture->lines()) warnings += line.find("Refused a request for host") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST_F(Server, ArchivedPagesAreSandboxedInAnOriginOfTheirOwn) {
    tmp.write("a1/doc.pdf", "%PDF-1.4");
    auto server = make_server(/*latest=*/true);
    support::ServedApp served(*server);
    // Compared as a whole string, so the order of the directives matters too.
    const std::string sandbox = "sandbox allow-scripts allow-popups allow-forms; connect-src 'none'";
    struct Case {
        std::string target;
        std::string policy;  // empty: no Content-Security-Policy
    };
    // The policy does not follow from the route alone: under the archive route the page has it and
    // the PDF does not. The bare download address, which sends the archive itself, has it as well.
    const Case cases[] = {
        {"/results/LOG0000001/archive/report.html", sandbox},
        {"/results/LOG0000001/archive/doc.pdf", ""},
        {P + "LOG0000001/download/report.html", sandbox},
        {P + "LOG0000001/download", sandbox},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = support::http_get(served.port(), c.target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        // An empty policy asks for the header to be absent, not just empty.
        if (c.policy.empty()) {
            EXPECT_FALSE(reply.has_header("content-security-policy"));
        } else {
            EXPECT_EQ(reply.header("content-security-policy"), c.policy);
        }
    }
}

TEST_F(Server, ExtractionDirectoriesAreRemovedWhenServingEnds) {
    support::ZipBuilder().file("results.json", "{}").file("logs/a.log", "a\n").write(tmp / "real.zip");
    LogViewerServer::Options options{.static_dir = tmp / "static"};
    options.make_catalog = [] {
        // Opens a real zip with the real Archive, because a DirArchive is served from a directory
        // that the test itself wrote.
        return std::make_unique<ArchiveCatalog>(
            [](const fs::path& zip) { return std::make_shared<korvex::log::commands::Archive>(zip); }, false);
    };
    LogViewerServer server(options);
    const std::string id = server.archives->add_archive(tmp / "real.zip");
    // Copied out while the archive is in the index, so the path can still be checked after
    // serving. The front entry is the only one, as one archive was added.
    fs::path dir = server.archives->archive_index().front().second->dir;
    {
        support::ServedApp served(server);
        // Shows that the files are on disk while serving; without this the last check would also
        // pass for a directory that never existed.
        EXPECT_EQ(support::http_get(served.port(), P + id + "/files").status, 200);
        EXPECT_TRUE(fs::exists(dir / "logs" / "a.log"));
    }
    // Serving has ended; the service object (and its catalogue) is still alive.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Server, RootRedirectFollowsLatestAndCurrentResult) {
    struct Case {
        bool latest, with_archive;
        std::string location;
    };
    for (const Case& c : {Case{false, true, "/results"}, Case{true, true, "/results/LOG0000001"},
                          Case{true, false, "/results"}}) {
        // A bool turns into a digit here, so "10" marks the case with latest set and no archive.
        SCOPED_TRACE(std::to_string(c.latest) + std::to_string(c.with_archive));
        auto server = make_server(c.latest, c.with_archive);
        support::ServedApp served(*server);
        EXPECT_EQ(support::http_get(served.port(), "/").header("location"), c.location);
    }
}

}  // namespace

namespace {

// Counts its parses, which run on the loop's thread while the test thread reads the count.
class CountingArchive : public DirArchive {
public:
    using DirArchive::DirArchive;
    std::atomic<int> parses{0};
    runtime::aio::Task<std::shared_ptr<korvex::log::commands::parser::BaseResultsParser>> parse_archive(
        bool result_store, korvex::log::commands::parser::ParserOptions options) override {
        // Counted when the body starts to run, so the number tells of parses begun, not of parses
        // finished.
        ++parses;
        co_return co_await DirArchive::parse_archive(result_store, std::move(options));
    }
};

// The result named on the command line is parsed as soon as serving starts, before a browser
// asks for it; a result of the catalogue is not.
TEST_F(Server, TheCommandLineResultIsParsedBeforeItsFirstRequest) {
    // Filled by the factory under the zip's stem, which lets the test reach the archives the
    // server made: a1.zip is found as "a1". The factory holds it by reference, so it is declared
    // before the server and outlives it.
    std::map<std::string, std::shared_ptr<CountingArchive>> made;
    // This archive names the result; the parses are counted on the one the factory makes for the
    // same a1.zip.
    LogViewerServer::Options options{.archive = std::make_shared<DirArchive>(tmp / "a1", tmp / "a1.zip"),
                                     .static_dir = tmp / "static"};
    const fs::path root = tmp.path();
    const Value result = server_fixture::native_result(tag);
    options.make_catalog = [&made, root, result] {
        return std::make_unique<ArchiveCatalog>(
            [&made, root, result](const fs::path& zip) {
                // The zip's stem picks the directory beside it: a2.zip is served from a2 below the
                // root.
                auto archive = std::make_shared<CountingArchive>(root / zip.stem().string(), zip);
                archive->stored_result = result;
                made[zip.stem().string()] = archive;
                return archive;
            },
            /*index=*/false);
    };
    LogViewerServer server(options);
    // Added before serving starts, so a parse of the whole catalogue at the start could reach it
    // too.
    server.archives->add_archive(tmp / "a2.zip");
    support::ServedApp served(server);
    // The parse runs on the loop's thread, so the test has to poll. After 30 seconds it gives up
    // and the next check fails, where a loop without a deadline would hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (made.at("a1")->parses == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(made.at("a1")->parses, 1);
    // Read before any request is sent, so a parse counted here could only come from the start of
    // serving.
    EXPECT_EQ(made.at("a2")->parses, 0);
    EXPECT_EQ(support::http_get(served.port(), P + "LOG0000001").status, 200);
}

}  // namespace
