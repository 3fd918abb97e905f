#include "runtime/web/application.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/aio/task_group.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/process/stop_signals.hpp"
#include "runtime/web/application_state.hpp"

namespace runtime::web {

namespace asio = boost::asio;
using asio::ip::tcp;

Application::Application() : state_(std::make_unique<State>()) {}
Application::~Application() = default;

void Application::add_get(std::string path_template, Handler handler, std::string name) {
    state_->router.add_get(std::move(path_template), std::move(handler), std::move(name));
}

void Application::add_static(std::string prefix, std::string directory, std::string name) {
    state_->router.add_static(std::move(prefix), std::move(directory), std::move(name));
}

void Application::add_middleware(Middleware middleware) { state_->middleware.push_back(std::move(middleware)); }

void Application::add_raw_handler(std::string path_prefix, RawHandler handler) {
    state_->raw_handlers.emplace_back(std::move(path_prefix), std::move(handler));
}

void Application::set_request_guard(RequestGuard guard) { state_->guard = std::move(guard); }

void Application::on_startup(Hook hook) { state_->startup.push_back(std::move(hook)); }
void Application::on_serving(Hook hook) { state_->serving.push_back(std::move(hook)); }
void Application::on_cleanup(Hook hook) { state_->cleanup.push_back(std::move(hook)); }
ServerLimits& Application::limits() noexcept { return state_->limits; }

std::vector<std::string> Application::route_names() const { return state_->router.names(); }

const RawHandler* Application::raw_handler_for(std::string_view path) const {
    for (const auto& [prefix, handler] : state_->raw_handlers) {
        if (path.substr(0, prefix.size()) == prefix) return &handler;
    }
    return nullptr;
}

aio::Task<Response> Application::dispatch(Request request) {
    auto match = state_->router.match(request.path());
    if (!match) throw HttpError(404);
    if (request.method() != "GET") throw HttpError(405);
    request.set_route(match->name, std::move(match->params));
    if (match->handler) co_return co_await (*match->handler)(std::move(request));
    auto file = state_->router.static_file(request.path());
    if (!file) throw HttpError(404);
    co_return Response::file_at(std::move(*file));
}

aio::Task<Response> Application::handle(Request request) { return handle_from(0, std::move(request)); }

aio::Task<Response> Application::handle_from(size_t middleware, Request request) {
    // Middleware added late still counts. The handler handed on names the next link only (small
    // enough to be held without an allocation); it is not a coroutine, so nothing it captures
    // has to outlive it.
    if (middleware >= state_->middleware.size()) return dispatch(std::move(request));
    Handler next = [this, middleware](Request r) { return handle_from(middleware + 1, std::move(r)); };
    return state_->middleware[middleware](std::move(request), std::move(next));
}

namespace {

aio::Task<void> accept_loop(Application& app, Application::State& state, tcp::acceptor& acceptor,
                            aio::TaskGroup& sessions) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(aio::use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: keep serving the connections we have.
            logging::get_logger("runtime.web").warning("accept failed: " + ec.message());
            co_await aio::sleep(std::chrono::milliseconds(50));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<RawConnection>(std::move(socket));
        state.connections.remove_if([](const auto& weak) { return weak.expired(); });
        state.connections.push_back(conn);
        sessions.spawn("web.session", run_session(app, state, conn));
    }
}

// Reads the wake-ups of the stop signals until one is pending (a wake-up taken before it is
// marked counts for nothing) or the wait is cancelled.
aio::Task<void> wait_for_stop_signal(asio::posix::stream_descriptor& wake) {
    uint64_t count = 0;
    while (!process::stop_pending()) {
        auto [ec, n] = co_await wake.async_read_some(asio::buffer(&count, sizeof count), aio::use_tuple);
        if (ec) co_return;
    }
}

// Waits for a stop signal (caught by `serve`, or by its caller before) or `request_stop`.
aio::Task<void> wait_for_stop(Application::State& state) {
    auto executor = co_await asio::this_coro::executor;
    int wake_fd = ::fcntl(process::stop_wake_fd(), F_DUPFD_CLOEXEC, 0);
    if (wake_fd < 0) raise_os_error("dup", errno);
    asio::posix::stream_descriptor wake(executor, wake_fd);
    using namespace asio::experimental::awaitable_operators;
    co_await (wait_for_stop_signal(wake) || state.stop_event->async_wait(aio::use_tuple));
}

// Runs a start-up hook until it ends or a stop comes, whichever is first. A hook may wait long
// (a peer that takes the connection and says nothing): a stop ends that wait rather than the
// hook's own time-out, and what the hook raises once cut short is no failure of the start-up.
// A failing hook ends the race too, where `||` would wait on for the stop.
aio::Task<void> run_startup_hook(const Hook& hook, Application::State& state) {
    auto executor = co_await asio::this_coro::executor;
    // Named: GCC 12 destroys a class-type temporary built inside a co_await expression twice.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, hook(), asio::deferred),
                                                         asio::co_spawn(executor, wait_for_stop(state), asio::deferred));
    auto race = group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    auto [order, hook_error, stop_error] = co_await std::move(race);
    if (order[0] == 0 && hook_error) std::rethrow_exception(hook_error);
    if (order[0] == 1 && stop_error) std::rethrow_exception(stop_error);
}

aio::Task<void> run_hooks(const std::vector<Hook>& hooks, const char* what) {
    for (const auto& hook : hooks) {
        try {
            co_await hook();
        } catch (...) {
            logging::get_logger("runtime.web").error(std::string(what) + " hook failed", std::current_exception());
        }
    }
}

aio::Task<void> serve_until_stopped(Application& app, Application::State& state, int fd) {
    auto executor = co_await asio::this_coro::executor;
    // Close-on-exec like the original: a child (a `tail`) must not inherit the listening socket,
    // or the port stays taken for as long as the child lives.
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) raise_os_error("dup", errno);
    tcp::acceptor acceptor(executor);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(own, reinterpret_cast<sockaddr*>(&addr), &len);
    acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), own);
    // A start-up hook that fails means the service cannot do its work: serving does not begin,
    // what did start is cleaned up, and the failure reaches the caller of `serve`.
    // A stop asked for before serving (`request_stop` before `serve`, a signal during the
    // caller's start-up or a start-up hook) skips what is left of the start-up and the serving:
    // straight to the clean-up.
    if (state.stop_pending) state.stop_event->expires_at(asio::steady_timer::time_point::min());
    auto stopping = [&state] {
        return state.stop_event->expiry() == asio::steady_timer::time_point::min() || process::stop_pending() != 0;
    };
    std::exception_ptr startup_failure;
    try {
        for (const auto& hook : state.startup) {
            if (stopping()) break;
            co_await run_startup_hook(hook, state);
        }
    } catch (...) {
        aio::rethrow_if_cancelled();
        startup_failure = std::current_exception();
    }
    if (startup_failure) {
        co_await run_hooks(state.cleanup, "clean-up");
        std::rethrow_exception(startup_failure);
    }
    aio::TaskGroup sessions(executor);
    if (!stopping()) {
        for (const auto& hook : state.serving) sessions.spawn("web.serving", hook());
        using namespace asio::experimental::awaitable_operators;
        co_await (accept_loop(app, state, acceptor, sessions) || wait_for_stop(state));
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Idle keep-alive connections would hold the grace period for nothing: close those now,
    // and let requests in progress finish within the grace period.
    auto close_all = [&state] {
        for (auto& weak : state.connections) {
            if (auto conn = weak.lock(); conn && !conn->taken_over) {
                boost::system::error_code ec;
                conn->stream.socket().shutdown(tcp::socket::shutdown_receive, ec);
            }
        }
    };
    close_all();
    if (!co_await sessions.join(state.limits.shutdown_grace)) {
        sessions.emit(asio::cancellation_type::terminal);
        for (auto& weak : state.connections) {
            if (auto conn = weak.lock(); conn && !conn->taken_over) conn->stream.close();
        }
        co_await sessions.join(std::chrono::seconds(1));
    }
    co_await run_hooks(state.cleanup, "clean-up");
}

}  // namespace

void Application::serve(int listening_fd) {
    // Caught from before the start-up hooks to the end of the clean-up: a signal during start-up
    // ends it and skips the serving, and a second one during the clean-up cannot cut it
    // short (a closing terminal can hang up twice: the shell passes its hang-up on to its jobs,
    // and the kernel hangs up the foreground group). A caller that caught them already keeps
    // them, and a stop it caught before.
    process::StopSignals stop_signals;
    auto& loop = aio::loop();
    loop.restart();
    state_->stop_event = std::make_shared<asio::steady_timer>(loop, asio::steady_timer::time_point::max());
    std::exception_ptr failure;
    asio::co_spawn(loop, serve_until_stopped(*this, *state_, listening_fd), [&](std::exception_ptr e) {
        failure = e;
        // Other tasks (tails, subscriptions) may still be queued: serving is over, so is the loop.
        aio::loop().stop();
    });
    loop.run();
    state_->stop_event.reset();
    state_->stop_pending = false;
    state_->connections.clear();
    if (failure) std::rethrow_exception(failure);
}

void Application::request_stop() {
    asio::post(aio::loop(), [this] {
        // Moving the expiry to the past wakes a waiter now and any later one at once.
        if (state_->stop_event) state_->stop_event->expires_at(asio::steady_timer::time_point::min());
        else state_->stop_pending = true;
    });
}

}  // namespace runtime::web
