#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>

#include "runtime/process/stop_signals.hpp"
#include "runtime/web/application.hpp"
#include "runtime/web/listening_socket.hpp"
#include "runtime/web/raw_connection.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace web = runtime::web;
using runtime::aio::Task;

namespace {

Task<web::Response> hello(web::Request request) {
    co_return web::Response::text("hello " + request.query_param("name").value_or("?"), 200, {{"X-Test", "1"}});
}

// A hook that notes `event` in `events` when it runs.
web::Hook noting(std::vector<std::string>& events, std::string event) {
    return [&events, event = std::move(event)]() -> Task<void> {
        events.push_back(event);
        co_return;
    };
}

int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Serve, AnswersKeepsAliveAndRefuses) {
    web::Application app;
    app.add_get("/hello", hello);
    app.add_get("/forbidden", [](web::Request) -> Task<web::Response> { throw web::HttpError(403); });
    app.add_get("/broken", [](web::Request) -> Task<web::Response> { throw std::runtime_error("x"); });
    support::ServedApp served(app);

    auto reply = support::http_get(served.port(), "/hello?name=a%20b");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello a b");
    EXPECT_EQ(reply.header("x-test"), "1");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");

    struct Case {
        std::string method, target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "/forbidden", 403, "403: Forbidden"},
        {"GET", "/broken", 500, "500: Internal Server Error"},
        {"GET", "/nowhere", 404, "404: Not Found"},
        {"POST", "/hello", 405, "405: Method Not Allowed"},
        {"PUT", "/nowhere", 404, "404: Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = support::http_request(served.port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }

    // Two requests on one connection, the second asking to close it.
    auto both = support::http_exchange_raw(served.port(),
                                           "GET /hello?name=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                           "GET /hello?name=2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(count_of(both, "HTTP/1.1 200 OK"), 2) << both;
    EXPECT_NE(both.find("hello 2"), std::string::npos);
}

TEST(Serve, LimitsAndTimeouts) {
    web::Application app;
    app.add_get("/hello", hello);
    app.limits().header_timeout = std::chrono::milliseconds(200);
    app.limits().body_limit = 16;
    support::ServedApp served(app);

    auto big_header = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n";
    EXPECT_NE(support::http_exchange_raw(served.port(), big_header).find("HTTP/1.1 431"), std::string::npos);

    auto big_body = std::string("GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n") + std::string(100, 'b');
    EXPECT_NE(support::http_exchange_raw(served.port(), big_body).find("HTTP/1.1 413"), std::string::npos);

    EXPECT_NE(support::http_exchange_raw(served.port(), "NOT HTTP AT ALL\r\n\r\n").find("HTTP/1.1 400"),
              std::string::npos);

    // A client that never finishes its header is dropped once the header timeout passes; the
    // exchange returns as soon as the server closes, long before its own 30 s wait.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(support::http_exchange_raw(served.port(), "GET /hello HTTP/1.1\r\nHost:"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));

    // The same after an answered request on the connection, whose bytes came with the next
    // request's (whole, or a part that never ends: only the first is answered then).
    const std::string first = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::pair<std::string, std::string> next_cases[] = {
        {big_header, "HTTP/1.1 431"},
        {big_body, "HTTP/1.1 413"},
        {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
        {"GET /hello HTTP/1.1\r\nHost:", ""},
    };
    for (const auto& [next, refusal] : next_cases) {
        SCOPED_TRACE(next.substr(0, 40));
        const std::string both = support::http_exchange_raw(served.port(), first + next);
        EXPECT_EQ(count_of(both, "HTTP/1.1 200 OK"), 1) << both;
        EXPECT_EQ(count_of(both, "HTTP/1.1 "), refusal.empty() ? 1 : 2) << both;
        if (!refusal.empty()) {
            EXPECT_NE(both.find(refusal), std::string::npos) << both;
        }
    }
}

TEST(Serve, StreamsFilesByteForByte) {
    auto dir = std::filesystem::temp_directory_path() / ("korvex-web-file-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string data(3 * 1024 * 1024 + 12345, '\0');
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(dir / "blob.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

    web::Application app;
    std::string blob = (dir / "blob.bin").string();
    app.add_get("/blob", [blob](web::Request) -> Task<web::Response> { co_return web::Response::file_at(blob, {{"X-A", "b"}}); });
    app.add_get("/gone", [](web::Request) -> Task<web::Response> { co_return web::Response::file_at("/nonexistent/x.txt"); });
    app.add_static("/", dir.string(), "static_files");
    support::ServedApp served(app);

    for (const char* target : {"/blob", "/blob.bin"}) {
        SCOPED_TRACE(target);
        auto reply = support::http_get(served.port(), target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), data.size());
        EXPECT_TRUE(reply.body == data);
        EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
    }
    EXPECT_EQ(support::http_get(served.port(), "/blob").header("x-a"), "b");
    EXPECT_EQ(support::http_get(served.port(), "/gone").status, 404);
    std::filesystem::remove_all(dir);
}

// Header and body leave in one gathered write when the socket takes them, and the rest once it
// has room: bodies larger than the socket buffer, shared ones, small and empty files all arrive whole.
TEST(Serve, AnswersOfEveryKindArriveWhole) {
    support::TempDir dir;
    std::mt19937 rng(11);
    auto random_text = [&rng](size_t n) {
        std::string out(n, '\0');
        for (auto& c : out) c = static_cast<char>(rng());
        return out;
    };
    const auto big = std::make_shared<const std::string>(random_text(6 * 1024 * 1024 + 7));
    const std::string small = random_text(100);
    std::ofstream(dir / "small.bin", std::ios::binary) << small;
    std::ofstream(dir / "empty.bin", std::ios::binary);

    web::Application app;
    app.add_get("/shared", [big](web::Request) -> Task<web::Response> { co_return web::Response::json(big); });
    app.add_get("/shared-empty", [](web::Request) -> Task<web::Response> {
        co_return web::Response::json(std::make_shared<const std::string>());
    });
    app.add_get("/owned", [big](web::Request) -> Task<web::Response> { co_return web::Response::text(*big); });
    app.add_static("/", dir.path().string(), "static_files");
    support::ServedApp served(app);

    struct Case {
        const char* target;
        const std::string& want;
    };
    const std::string none;
    const Case cases[] = {{"/shared", *big}, {"/shared-empty", none}, {"/owned", *big},
                          {"/small.bin", small}, {"/empty.bin", none}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = support::http_get(served.port(), c.target);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-length"), std::to_string(c.want.size()));
        EXPECT_TRUE(reply.body == c.want);
    }
}

// Small files are answered from memory once settled, and anew as soon as they change.
TEST(Serve, SmallFilesKeptInMemoryFollowTheirFile) {
    support::TempDir dir;
    const std::string page = dir / "page.html";
    auto write_aged = [&page](const std::string& text, int hours_ago) {
        std::ofstream(page) << text;
        const auto then = std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours_ago);
        std::filesystem::last_write_time(page, then);
    };
    web::Application app;
    app.add_get("/fresh", [&page](web::Request) -> Task<web::Response> { co_return web::Response::file_at(page); });
    app.add_static("/", dir.path().string(), "static_files");
    support::ServedApp served(app);

    write_aged("one!", 2);
    for (const char* target : {"/page.html", "/page.html", "/fresh"}) EXPECT_EQ(support::http_get(served.port(), target).body, "one!");
    write_aged("two!", 1);  // same size, same file
    EXPECT_EQ(support::http_get(served.port(), "/page.html").body, "two!");
    std::ofstream(page) << "three";  // just written: read each time
    EXPECT_EQ(support::http_get(served.port(), "/fresh").body, "three");
    std::ofstream(page) << "four!";
    EXPECT_EQ(support::http_get(served.port(), "/fresh").body, "four!");
    std::filesystem::remove(page);
    EXPECT_EQ(support::http_get(served.port(), "/fresh").status, 404);
    EXPECT_EQ(support::http_get(served.port(), "/page.html").status, 404);
}

TEST(Serve, RawHandlerTakesItsPrefixWithAnyMethod) {
    web::Application app;
    app.add_get("/hello", hello);
    app.add_raw_handler("/live/", [](std::shared_ptr<web::RawConnection> conn) -> Task<void> {
        namespace http = boost::beast::http;
        http::response<http::string_body> res{http::status::ok, 11};
        res.body() = std::string(conn->request.method_string()) + " " + conn->request.body();
        res.keep_alive(conn->request.keep_alive());
        res.prepare_payload();
        co_await http::async_write(conn->stream, res, runtime::aio::use_tuple);
    });
    support::ServedApp served(app);
    auto out = support::http_exchange_raw(served.port(),
                                          "POST /live/?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                          "GET /hello?name=after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(out.find("POST abc"), std::string::npos) << out;
    EXPECT_NE(out.find("hello after"), std::string::npos) << out;
}

TEST(Serve, RequestGuardSeesEveryRequestBeforeRawHandlersAndRoutes) {
    web::Application app;
    app.add_get("/hello", hello);
    int raw_calls = 0;
    app.add_raw_handler("/live/", [&raw_calls](std::shared_ptr<web::RawConnection>) -> Task<void> {
        ++raw_calls;
        co_return;
    });
    app.set_request_guard([](const web::Request& r) -> std::optional<web::Response> {
        if (r.header("host") == "127.0.0.1") return std::nullopt;
        return web::Response::json(R"({"detail": "no"})", 421);
    });
    support::ServedApp served(app);
    EXPECT_EQ(support::http_get(served.port(), "/hello").status, 200);
    for (const char* target : {"/hello", "/live/?EIO=4&transport=polling", "/nowhere"}) {
        SCOPED_TRACE(target);
        auto out = support::http_exchange_raw(
            served.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: evil.example\r\n\r\n");
        EXPECT_EQ(out.rfind("HTTP/1.1 421", 0), 0u) << out;
        EXPECT_NE(out.find(R"({"detail": "no"})"), std::string::npos) << out;
    }
    EXPECT_EQ(raw_calls, 0);
}

// Every signal that ends a terminal program stops serving through the clean-up hooks: Ctrl-C,
// kill, a closed terminal, Ctrl-\.
class ServeSignal : public ::testing::TestWithParam<int> {};

TEST_P(ServeSignal, StopsServingAndRunsCleanUpHooks) {
    const int signal = GetParam();
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    if (current.sa_handler == SIG_IGN) {
        GTEST_SKIP() << strsignal(signal) << " is ignored in this test process (a background job?); serve leaves it so";
    }
    web::Application app;
    app.add_get("/hello", hello);
    std::vector<std::string> events;
    app.on_startup(noting(events, "start"));
    app.on_cleanup([&events, signal]() -> Task<void> {
        // A closing terminal can hang up twice (the kernel, then the shell passing it on): the
        // second signal, delivered before `raise` returns, must not cut the clean-up short.
        ::raise(signal);
        events.push_back("clean");
        co_return;
    });
    support::ServedApp served(app);
    EXPECT_EQ(support::http_get(served.port(), "/hello").status, 200);
    // An idle keep-alive connection must not hold the shutdown up.
    std::thread idle([port = served.port()] { support::http_exchange_raw(port, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), signal);
    served.join();
    idle.join();
    EXPECT_EQ(events, (std::vector<std::string>{"start", "clean"}));
}

INSTANTIATE_TEST_SUITE_P(Serve, ServeSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST(Serve, StopSignalCaughtBeforeServingGoesStraightToTheCleanUp) {
    // A caller that catches the stop signals for its own start-up (it makes temporary
    // directories) hands a stop caught then on to `serve`: no start-up, no serving, the clean-up.
    web::Application app;
    std::vector<std::string> events;
    app.on_startup(noting(events, "start"));
    app.on_serving(noting(events, "serving"));
    app.on_cleanup(noting(events, "clean"));
    runtime::process::StopSignals caught;
    ::raise(SIGINT);
    EXPECT_EQ(runtime::process::stop_pending(), SIGINT);
    web::ListeningSocket socket("127.0.0.1", 0, false);
    app.serve(socket.fd());
    EXPECT_EQ(events, (std::vector<std::string>{"clean"}));
    // Serving's own scope ended inside the caller's: the signal is still caught.
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    EXPECT_NE(current.sa_handler, SIG_DFL);
}

TEST(Serve, StopWhileAStartUpHookWaitsEndsTheWait) {
    // A start-up hook waiting on a peer that says nothing (a job's reporter that takes the
    // connection and never greets) is ended by a stop, as serving is: its wait is cut short, what
    // it raises then is no failure, the rest of the start-up and the serving are skipped.
    struct Case {
        const char* name;
        std::function<void(web::Application&)> stop;
    };
    const Case cases[] = {
        {"stop signal", [](web::Application&) { ::raise(SIGINT); }},
        {"request_stop", [](web::Application& app) { app.request_stop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web::Application app;
        std::vector<std::string> events;
        app.on_startup([&events, &app, &c]() -> Task<void> {
            events.push_back("waits");
            c.stop(app);
            boost::asio::steady_timer silence(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
            auto [ec] = co_await silence.async_wait(runtime::aio::use_tuple);
            // As a reporter's client does: a wait that ends without its answer is an error.
            throw std::runtime_error(ec ? "the wait was cut short" : "the stop did not end the wait");
        });
        app.on_startup(noting(events, "next start-up hook"));
        app.on_serving(noting(events, "serving"));
        app.on_cleanup(noting(events, "clean"));
        web::ListeningSocket socket("127.0.0.1", 0, false);
        try {
            app.serve(socket.fd());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "serve raised: " << error.what();
        }
        EXPECT_EQ(events, (std::vector<std::string>{"waits", "clean"}));
    }
    // A new outermost scope clears the stop left pending for the tests after this one.
    { runtime::process::StopSignals clears; }
}

TEST(Serve, FailingStartUpHookEndsServingWithItsError) {
    // A service that cannot start (its job's reporter unreachable) must not serve as if it could.
    web::Application app;
    app.add_get("/hello", hello);
    std::vector<std::string> events;
    app.on_startup(noting(events, "first"));
    app.on_startup([]() -> Task<void> {
        throw std::runtime_error("cannot reach the reporter");
        co_return;
    });
    app.on_startup(noting(events, "after the failure"));
    app.on_cleanup(noting(events, "clean"));
    web::ListeningSocket socket("127.0.0.1", 0, false);
    try {
        app.serve(socket.fd());
        FAIL() << "serve returned after a failed start-up hook";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cannot reach the reporter");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"first", "clean"}));
}

TEST(Serve, ChildrenDoNotInheritTheListeningSocket) {
    // A child started while serving (a `tail`) must not keep the port taken after the service.
    web::Application app;
    app.add_get("/listeners", [](web::Request) -> Task<web::Response> {
        int listening = 0, inherited = 0;
        for (int fd = 3; fd < 1024; ++fd) {
            int accepting = 0;
            socklen_t len = sizeof accepting;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
            ++listening;
            if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++inherited;
        }
        co_return web::Response::text(std::to_string(listening) + " " + std::to_string(inherited), 200);
    });
    support::ServedApp served(app);
    auto reply = support::http_get(served.port(), "/listeners");
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.rfind("0 ", 0), 0u) << reply.body;  // the serving socket was seen
    EXPECT_EQ(reply.body.substr(reply.body.find(' ') + 1), "0") << reply.body;
}
