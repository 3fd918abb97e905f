#pragma once
// The HTTP application: route table, middleware, hooks, and `serve`.
//
// Routes are GET routes matched first-come in registration order against the decoded request
// path. A template is literal text with parameters: `{name}` matches one segment (no "/"),
// `{name:regex}` matches the RE2 expression. An expression sees "%" and white space as a browser
// sends them, percent-encoded ("%20" is no white space, so `\S+` takes "a%20b"); the parameter's
// value is decoded ("a b"). A static route serves the regular files below one
// directory (never a listing, never a file outside it) and is tried after every other route.
// Raw connection handlers take whole connections for a path prefix (any method) before routing:
// long-polling and WebSocket upgrades live there.
//
// Middleware run in registration order, the first outermost; the innermost step routes and calls
// the handler. The framework's own refusals reach middleware as HttpError: 404 when nothing
// matches (or the static file is missing), 405 for any method but GET.
//
// Everything here is loop-thread only, except `request_stop`. Handlers and middleware are
// coroutines that take their arguments by value.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/aio/aio.hpp"
#include "runtime/web/http_error.hpp"
#include "runtime/web/request.hpp"
#include "runtime/web/response.hpp"

namespace runtime::web {

struct RawConnection;  // runtime/web/raw_connection.hpp (Beast types; runtime layer only)

using Handler = std::function<aio::Task<Response>(Request)>;
using Middleware = std::function<aio::Task<Response>(Request, Handler)>;
using Hook = std::function<aio::Task<void>()>;
using RawHandler = std::function<aio::Task<void>(std::shared_ptr<RawConnection>)>;
// Sees every request (method, target, headers) before raw handlers and routing; an answer it
// returns is sent in place of any handler's, and the connection is closed after it.
using RequestGuard = std::function<std::optional<Response>(const Request&)>;

struct ServerLimits {
    std::chrono::milliseconds header_timeout{30'000};  // to read one request's header
    std::chrono::milliseconds idle_timeout{75'000};    // keep-alive wait for the next request
    std::chrono::milliseconds write_timeout{60'000};   // per chunk: a client that stops reading
    std::chrono::milliseconds shutdown_grace{5'000};   // open requests get this long to finish
    uint32_t header_limit = 16 * 1024;
    uint64_t body_limit = 64 * 1024;                    // GET bodies are not used; keep them small
    uint64_t raw_body_limit = 1024 * 1024;              // long-polling posts
    size_t file_chunk = 256 * 1024;
};

class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Raises ValueError for a template that does not compile.
    void add_get(std::string path_template, Handler handler, std::string name = {});
    void add_static(std::string prefix, std::string directory, std::string name = {});
    void add_middleware(Middleware middleware);
    void add_raw_handler(std::string path_prefix, RawHandler handler);
    // Replaces the guard (none by default). Checks every request must pass whatever serves it,
    // such as the Host check against DNS rebinding, belong here: raw handlers bypass middleware.
    void set_request_guard(RequestGuard guard);
    void on_startup(Hook hook);
    // Work beside the serving, started once the start-up hooks are done (work a first request
    // will want, begun before it comes). At the end it is treated as a request in progress: the
    // grace period, then cancelled.
    void on_serving(Hook hook);
    void on_cleanup(Hook hook);
    ServerLimits& limits() noexcept;

    // Routes and runs `request` through the middleware; an HttpError no middleware turned into
    // an answer is raised to the caller (the server writes it as "<status>: <reason>" text).
    aio::Task<Response> handle(Request request);
    // The raw handler whose prefix `path` starts with, or null.
    const RawHandler* raw_handler_for(std::string_view path) const;
    // Route names in table order (the static route last), for checks of the table.
    std::vector<std::string> route_names() const;

    // Serves on an already bound and listening TCP socket until SIGINT, SIGTERM, SIGHUP or
    // SIGQUIT (or `request_stop`): start-up hooks first, then connections; on stop the listener
    // closes, open connections get `shutdown_grace`, then the clean-up hooks run and this
    // returns. SIGHUP and SIGQUIT are left alone when they were ignored as they were first
    // caught (nohup). These signals are caught until this returns (a repeated one is absorbed;
    // runtime::process::StopSignals), then they get back the handling they had, unless the
    // caller catches them itself: a stop it caught before (during its start-up) ends the
    // start-up hooks and skips the serving, straight to the clean-up. A stop (or `request_stop`)
    // while a start-up hook runs ends it too: the hook is cancelled where it waits on the loop
    // (one that blocks the thread looks for the stop itself), what it raises then is dropped,
    // and the rest of the start-up and the serving are skipped.
    // A start-up hook that raises ends it before any connection is accepted: the clean-up hooks
    // run and the error is raised here.
    // Runs runtime::aio::loop() on the calling thread. `listening_fd` stays the caller's.
    void serve(int listening_fd);
    // Asks a running `serve` to stop; callable from any thread.
    void request_stop();

    struct State;  // internal to runtime::web

private:
    std::unique_ptr<State> state_;
    aio::Task<Response> dispatch(Request request);
    // `request` through the middleware from index `middleware` on, then the route.
    aio::Task<Response> handle_from(size_t middleware, Request request);
};

}  // namespace runtime::web
