#pragma once
// Application internals shared by its sources (runtime::web only).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <list>
#include <memory>
#include <optional>

#include "runtime/web/application.hpp"
#include "runtime/web/raw_connection.hpp"
#include "runtime/web/router.hpp"
#include "runtime/web/small_files.hpp"

namespace runtime::web {

struct Application::State {
    Router router;
    std::vector<Middleware> middleware;
    std::vector<std::pair<std::string, RawHandler>> raw_handlers;
    RequestGuard guard;
    std::vector<Hook> startup, serving, cleanup;
    ServerLimits limits;
    SmallFiles small_files;

    // While serving: the stop event and the open connections (closed on stop).
    std::shared_ptr<boost::asio::steady_timer> stop_event;
    std::list<std::weak_ptr<RawConnection>> connections;
    bool stop_pending = false;
};

// Reads and answers requests on one accepted connection until it closes (session.cpp).
aio::Task<void> run_session(Application& app, Application::State& state, std::shared_ptr<RawConnection> conn);

}  // namespace runtime::web
