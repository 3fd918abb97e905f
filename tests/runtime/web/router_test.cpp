/*
 * Exercises routing, static files, middleware and request parsing in process, without a socket.
 * Most tests register routes on an `Application`, send it a target through `outcome`, and compare
 * one short string holding the status and either the body, the file name or the error's reason.
 * The `echo` handler puts the matched route's name and parameters into the body, so that string
 * also shows which route won. The remaining tests check `Request` and the response helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/web/application.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace web = runtime::web;
using runtime::aio::Task;

namespace {

// The request is taken by value, so the coroutine's frame owns it while the task runs. Parameters
// come out in template order, as in "file id=7 filename=a/b/c.log".
Task<web::Response> echo(web::Request request) {
    std::string text = request.route_name();
    for (const auto& [name, value] : request.match_infos()) text += " " + name + "=" + value;
    co_return web::Response::text(text);
}

// What a GET (or another method) of `target` gives: "status body" or the HttpError's status.
std::string outcome(web::Application& app, const std::string& target, const std::string& method = "GET") {
    try {
        // The request is built inside the `try`, so a target refused by its constructor is
        // reported the same way as an error raised while handling it.
        auto r = support::run_loop(app.handle(web::Request(method, target)));
        // Only the last path component is kept, so expected texts don't depend on where the
        // temporary directory lies.
        return std::to_string(r.status) + " " + (r.file ? "file:" + std::filesystem::path(*r.file).filename().string() : r.body);
    } catch (const web::HttpError& e) {
        return std::to_string(e.status()) + " " + e.reason();
    }
}

// Each target's outcome, as `outcome` gives it.
struct Case {
    std::string target, want;
};
void expect_outcomes(web::Application& app, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(outcome(app, c.target), c.want);
    }
}

}  // namespace

TEST(Router, FirstMatchInRegistrationOrder) {
    web::Application app;
    app.add_get("/api/items", echo, "list");
    app.add_get("/api/items/{id}", echo, "item");
    app.add_get("/api/items/{id}/files/{filename:\\S+}", echo, "file");
    // The group (html|pdf) belongs to the expression and is not reported as a parameter: the body
    // shows only id and filename.
    app.add_get("/items/{id}/page/{filename:\\S+\\.(html|pdf)}", echo, "page");
    // Matches whatever starts with "/items" and has no white space, so it must come after the page
    // route, or it would take that route's targets too.
    app.add_get("/items{tail:\\S*}", echo, "shell");
    app.add_get("/", echo, "root");

    expect_outcomes(app, {
        {"/api/items", "200 list"},
        {"/api/items/7", "200 item id=7"},
        {"/api/items/7/", "404 Not Found"},  // one segment: an empty one does not match
        {"/api/items/a%2Fb", "404 Not Found"},  // nor one holding a decoded "/"
        {"/api/items/7/files/a/b/c.log", "200 file id=7 filename=a/b/c.log"},
        {"/api/items/7/files/%2Fetc%2Fpasswd", "200 file id=7 filename=/etc/passwd"},  // decoded
        {"/items/7/page/sub/r.html", "200 page id=7 filename=sub/r.html"},
        {"/items/7/page/r.HTML", "200 shell tail=/7/page/r.HTML"},
        {"/items/7/page/r.txt", "200 shell tail=/7/page/r.txt"},
        {"/itemsXYZ", "200 shell tail=XYZ"},
        {"/items", "200 shell tail="},
        {"/", "200 root"},
        {"/elsewhere", "404 Not Found"},
        {"/api/items?offset=1", "200 list"},
    });
    // The path matches a route but the method doesn't, which gives 405 instead of 404. The next
    // check shows that `add_get` doesn't answer HEAD either.
    EXPECT_EQ(outcome(app, "/api/items", "POST"), "405 Method Not Allowed");
    EXPECT_EQ(outcome(app, "/", "HEAD"), "405 Method Not Allowed");
    EXPECT_EQ(app.route_names(), (std::vector<std::string>{"list", "item", "file", "page", "shell", "root"}));
}

// Routes are passed over on their literal texts before their expression runs: texts that
// repeat, touch, or sit next to parameters that may be empty still match as the expression does.
TEST(Router, LiteralTextsAroundParameters) {
    web::Application app;
    // The two literal texts may not share characters: "/a" alone fits both the start and the end,
    // but a match needs at least "/a/a".
    app.add_get("/a{x:\\S*}/a", echo, "same ends");
    app.add_get("/b/{x}/b/{y}/b", echo, "repeated");
    // The parameter's expression supplies the leading "/" itself, so there is no literal text in
    // front to compare.
    app.add_get("{x:/c\\d+}/c", echo, "param first");
    app.add_get("/d{x:\\S*}", echo, "open end");
    expect_outcomes(app, {
        {"/a/a", "200 same ends x="},
        {"/a", "404 Not Found"},
        {"/a/b/a", "200 same ends x=/b"},
        {"/b/1/b/2/b", "200 repeated x=1 y=2"},
        {"/b/b/b/b/b", "200 repeated x=b y=b"},
        {"/b/1/b/b", "404 Not Found"},
        {"/b/%C3%A9/b/%0A/b", "200 repeated x=\xc3\xa9 y=\n"},  // any character but "/", ...
        {"/b/%FF/b/2/b", "404 Not Found"},                      // ... of valid UTF-8
        {"/b//b/2/b", "404 Not Found"},
        {"/c12/c", "200 param first x=/c12"},
        {"/c/c", "404 Not Found"},
        {"/d", "200 open end x="},
    });
}

// A browser sends a blank as "%20", which is no white space: a parameter's expression sees white
// space and "%" percent-encoded, and its value is handed on decoded, once.
TEST(Router, ParametersSeeWhiteSpaceAndPercentAsSent) {
    web::Application app;
    app.add_get("/api/items/{id}", echo, "item");
    app.add_get("/api/items/{id}/files/{filename:\\S+}", echo, "file");
    app.add_get("/items/{id}/page/{filename:\\S+\\.(html|pdf)}", echo, "page");
    app.add_get("/items{tail:\\S*}", echo, "shell");
    // Literal text is written plain in the template, yet matches the "%20" and "%25" of the
    // target.
    app.add_get("/odd literal%/{x:\\S+}", echo, "odd");
    // For "/cut/x%20y" the expressions see "x%20y": `a` takes "x%2" and leaves "0y" to `b`.
    // Neither half could be decoded properly, so the route doesn't match.
    app.add_get("/cut/{a:[^0]+}{b:\\S*}", echo, "cut");  // "a" would end inside "%20"
    // In the "topo.html%20" row the page expression sees text that doesn't end in ".html", so the
    // shell route takes it and hands on the tail with a decoded blank.
    expect_outcomes(app, {
        {"/api/items/7/files/logs/with%20space.txt", "200 file id=7 filename=logs/with space.txt"},
        {"/api/items/7/files/tab%09and%0Aline", "200 file id=7 filename=tab\tand\nline"},
        {"/api/items/7/files/a%2520b", "200 file id=7 filename=a%20b"},  // a name that holds "%20"
        {"/api/items/7/files/100%25", "200 file id=7 filename=100%"},
        {"/api/items/7/files/a%20b%2F..%2F..%2Fc", "200 file id=7 filename=a b/../../c"},
        {"/items/7/page/reports/topo%201.html", "200 page id=7 filename=reports/topo 1.html"},
        {"/items/7/page/topo.html%20", "200 shell tail=/7/page/topo.html "},
        {"/items/7/files/with%20space.txt", "200 shell tail=/7/files/with space.txt"},
        {"/api/items/a%20b", "200 item id=a b"},
        {"/api/items/a%2520b", "200 item id=a%20b"},
        {"/api/items/a%2Fb", "404 Not Found"},
        {"/api/items/a%2Fb/files/x", "404 Not Found"},
        {"/api/items/%C3%A9%20/files/%C3%A9", "200 file id=\xc3\xa9  filename=\xc3\xa9"},
        {"/api/items/%FF%20/files/x", "404 Not Found"},
        {"/odd%20literal%25/a%20b", "200 odd x=a b"},
        {"/cut/x%20y", "404 Not Found"},
        {"/cut/xy", "200 cut a=xy b="},
    });
}

TEST(Router, BadTemplatesAreRefused) {
    web::Application app;
    // In turn: a brace left open, a closing brace without an opening one, a name starting with a
    // digit, and an expression that doesn't compile. Each must fail at registration, before a
    // request comes in.
    for (const char* bad : {"/a/{id", "/a/id}", "/a/{1x}", "/a/{x:(}"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW(app.add_get(bad, echo));
    }
}

TEST(Router, StaticRouteServesOnlyRegularFilesInsideItsDirectory) {
    support::TempDir root;
    root.write("static/index.html", "<html>");
    root.write("static/js/app.js", "js");
    root.write("static/with space.js", "js");
    // This file really exists beside the served directory, so a 404 for a path climbing to it
    // shows a refusal and not merely a missing file.
    root.write("secret.txt", "secret");
    // Asserted because without the link its row would give 404 anyway and prove nothing.
    ASSERT_EQ(::symlink((root / "secret.txt").c_str(), (root / "static/link.txt").c_str()), 0);
    web::Application app;
    app.add_get("/", echo, "root");
    app.add_static("/", root / "static", "static_files");

    expect_outcomes(app, {
        {"/index.html", "200 file:index.html"},
        {"/js/app.js", "200 file:app.js"},
        {"/js//app.js", "200 file:app.js"},
        {"/with%20space.js", "200 file:with space.js"},
        {"/js", "404 Not Found"},  // a directory is never listed
        {"/js/", "404 Not Found"},
        {"/missing.js", "404 Not Found"},
        {"/../secret.txt", "404 Not Found"},
        {"/js/../../secret.txt", "404 Not Found"},
        {"/%2e%2e/secret.txt", "404 Not Found"},
        {"/js/%2E%2E%2F..%2Fsecret.txt", "404 Not Found"},
        {"/..%2fsecret.txt", "404 Not Found"},
        {"/link.txt", "404 Not Found"},  // a link leading out of the directory
        {"//etc/passwd", "404 Not Found"},
    });
    EXPECT_EQ(outcome(app, "/index.html", "POST"), "405 Method Not Allowed");
    // An encoded NUL does no harm in the query, which plays no part in finding the file; in the
    // path, as below, it makes the request a bad one.
    EXPECT_EQ(outcome(app, "/index.html?x=%00", "GET"), "200 file:index.html");
    EXPECT_EQ(outcome(app, "/a%00b", "GET"), "400 Bad Request");
}

TEST(Middleware, RunsOutermostFirstAndSeesFrameworkRefusals) {
    web::Application app;
    // Without a `co_` keyword this lambda is no coroutine: it throws as soon as it is called,
    // before there is a task to await.
    app.add_get("/boom", [](web::Request) -> Task<web::Response> { throw web::HttpError(403); });
    app.add_get("/ok", echo, "ok");
    app.add_middleware([](web::Request r, web::Handler next) -> Task<web::Response> {
        // The `try` covers both the call of `next` and the await, so it catches errors thrown at
        // either point.
        try {
            auto resp = co_await next(std::move(r));
            resp.body = "[" + resp.body + "]";
            co_return resp;
        } catch (const web::HttpError& e) {
            // The error becomes an ordinary response with the same status, so `outcome` reads
            // "caught ..." from a body, not from an exception.
            co_return web::Response::text(std::string("caught ") + e.reason(), e.status());
        }
    });
    // Added second, so it runs inside the first. It catches nothing: an error passes through it,
    // and no parentheses appear in the refused cases.
    app.add_middleware([](web::Request r, web::Handler next) -> Task<web::Response> {
        auto resp = co_await next(std::move(r));
        resp.body = "(" + resp.body + ")";
        co_return resp;
    });
    // `echo` gives "ok", the inner middleware makes it "(ok)" and the outer one "[(ok)]".
    EXPECT_EQ(outcome(app, "/ok"), "200 [(ok)]");
    EXPECT_EQ(outcome(app, "/boom"), "403 caught Forbidden");
    // No route is found here, yet the middleware still runs and sees the refusal as an
    // `HttpError`.
    EXPECT_EQ(outcome(app, "/nothing"), "404 caught Not Found");
    EXPECT_EQ(outcome(app, "/ok", "DELETE"), "405 caught Method Not Allowed");
}

TEST(Request, DecodesPathAndQuery) {
    web::Request r("GET", "/a%20b/c?offset=10&limit=&name=x+y%2Bz&flag&offset=20");
    EXPECT_EQ(r.path(), "/a b/c");
    // Of the two offsets the first wins, though both are kept and count towards the 5 parameters
    // below.
    EXPECT_EQ(r.query_param("offset"), "10");
    EXPECT_EQ(r.query_param("limit"), "");
    // In a query "+" stands for a blank, while "%2B" is a real plus sign.
    EXPECT_EQ(r.query_param("name"), "x y+z");
    // A name without "=" is present with an empty value; only an absent name gives `nullopt`.
    EXPECT_EQ(r.query_param("flag"), "");
    EXPECT_EQ(r.query_param("absent"), std::nullopt);
    EXPECT_EQ(r.query().size(), 5u);
    EXPECT_THROW(web::Request("GET", "no-slash"), web::HttpError);
}

TEST(Request, PlainTargetsSplitAsTheUrlParserSplitsThem) {
    // Targets the request takes apart by hand, and their near misses that go to the parser.
    for (std::string_view target : {"/", "//a", "/a/./b/../c", "/x-1_2.~y", "/p?a", "/p?a=", "/p?a=1&b=2&a=3",
                                    "/p?", "/p?&", "/p?a&&b", "/p?=v", "/p?a=b=c", "/p?a=1&", "/p%2Fq", "/p+q?x=a+b"}) {
        SCOPED_TRACE(target);
        auto url = boost::urls::parse_origin_form(target);
        // Must stop the test on failure, since the result is dereferenced below.
        ASSERT_TRUE(url);
        web::Fields query;
        boost::urls::encoding_opts form;
        // Applies to the query alone: for "/p+q?x=a+b" the path keeps its plus and the value
        // becomes "a b".
        form.space_as_plus = true;
        for (auto param : url->encoded_params()) {
            // A missing value is stored as an empty string, so "?a" and "?a=" give equal fields.
            query.emplace_back(param.key.decode(form), param.has_value ? param.value.decode(form) : std::string());
        }
        web::Request r("GET", target);
        EXPECT_EQ(r.path(), std::string(url->path()));
        EXPECT_EQ(r.query(), query);
    }
}

TEST(Response, HeaderValuesAndReasons) {
    // The tab goes along with CR, LF and 0x7f, while the blank after the colon stays.
    EXPECT_EQ(web::clean_header_value("a\r\nSet-Cookie: x\x7f\tb"), "aSet-Cookie: xb");
    // The dot belongs to the directory, so the file has no extension and gets the general type.
    EXPECT_EQ(web::guess_content_type("dir.d/noext"), "application/octet-stream");
    EXPECT_EQ(web::reason_phrase(404), "Not Found");
    EXPECT_EQ(web::HttpError(418).reason(), std::string("Unknown"));
}
