// korvex-sio-testapp: runtime::socketio mounted in an ordinary web application, with control
// routes the Node tests use to make the server emit, broadcast and disconnect, and to read what
// its handlers saw.
//
//   korvex-sio-testapp [--port N] [--ping-interval MS] [--ping-timeout MS]
//
// Namespace "/live": CONNECT with auth {"token":"bad"} is refused ("not allowed"); the event
// `whoami` acks the socket id; `hold` works for 30 s unless the socket goes;
// `leave` disconnects its own socket. Routes: /health, /control/emit?to=SID&event=E&data=TEXT,
// /control/broadcast?count=N, /control/disconnect?sid=SID, /control/events, /control/sockets.

#include <iostream>
#include <optional>
#include <string>

#include "runtime/json/json.hpp"
#include "runtime/socketio/server.hpp"
#include "runtime/web/application.hpp"
#include "runtime/web/listening_socket.hpp"

namespace sio = runtime::socketio;
namespace web = runtime::web;
using runtime::Value;

namespace {

constexpr const char* kNsp = "/live";

struct TestApp {
    sio::Server* server = nullptr;
    Value events = Value::new_list();  // "connect SID", "disconnect SID REASON"
};

runtime::aio::Task<std::optional<Value>> on_connect(TestApp* app, std::string sid, Value auth) {
    if (auth.get("token") == Value("bad")) co_return sio::connect_error("not allowed");
    app->events.as_list().push_back("connect " + sid);
    co_return std::nullopt;
}

runtime::aio::Task<void> on_disconnect(TestApp* app, std::string sid, std::string reason) {
    app->events.as_list().push_back("disconnect " + sid + " " + reason);
    co_return;
}

runtime::aio::Task<void> whoami(std::string sid, sio::Ack ack) {
    if (ack) ack(sio::Payload(runtime::List{sid}));
    co_return;
}

void record(TestApp* app, std::string event) { app->events.as_list().emplace_back(std::move(event)); }

// A long piece of work: a socket's handler tasks end when it disconnects.
runtime::aio::Task<void> hold(TestApp* app, std::string sid) {
    record(app, "hold " + sid + " started");
    bool cancelled = true;
    try {
        co_await runtime::aio::sleep(std::chrono::seconds(30));
        cancelled = false;
    } catch (...) {
    }
    record(app, "hold " + sid + (cancelled ? " cancelled" : " done"));
}

// A browser asking to be disconnected: the handler ends its own socket while it runs.
runtime::aio::Task<void> leave(TestApp* app, std::string sid) {
    app->server->disconnect(sid);
    co_await runtime::aio::sleep(std::chrono::milliseconds(10));
    record(app, "leave " + sid + " went on");
}

std::string param(const web::Request& request, std::string_view name) {
    return request.query_param(name).value_or("");
}

runtime::aio::Task<web::Response> control(TestApp* app, web::Request request) {
    const std::string& path = request.path();
    sio::Server& server = *app->server;
    if (path == "/health") co_return web::Response::json("{\"ok\":true}");
    if (path == "/control/emit") {
        size_t n = server.emit(param(request, "event"), Value(param(request, "data")), kNsp, param(request, "to"));
        co_return web::Response::json(std::to_string(n));
    }
    if (path == "/control/broadcast") {
        int count = std::stoi(param(request, "count"));
        size_t reached = 0;
        for (int i = 0; i < count; ++i) reached = server.emit("seq", Value(i), kNsp);
        co_return web::Response::json(std::to_string(reached));
    }
    if (path == "/control/disconnect") {
        // No namespace named, as the live view asks: the socket's own applies.
        co_return web::Response::json(server.disconnect(param(request, "sid")) ? "true" : "false");
    }
    if (path == "/control/events") co_return web::Response::json(runtime::json::dumps(app->events));
    Value sockets = Value::new_list();
    for (auto& sid : server.sockets(kNsp)) sockets.as_list().push_back(sid);
    co_return web::Response::json(runtime::json::dumps(sockets));
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    sio::Options options;
    options.ping_interval = std::chrono::milliseconds(300);
    options.ping_timeout = std::chrono::milliseconds(200);
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        long value = std::stol(argv[i + 1]);
        if (flag == "--port") port = static_cast<int>(value);
        else if (flag == "--ping-interval") options.ping_interval = std::chrono::milliseconds(value);
        else if (flag == "--ping-timeout") options.ping_timeout = std::chrono::milliseconds(value);
    }

    TestApp app;
    sio::Server server(options);
    app.server = &server;
    TestApp* state = &app;
    server.add_namespace(kNsp);
    server.on_connect(kNsp, [state](std::string sid, Value auth) { return on_connect(state, std::move(sid), std::move(auth)); });
    server.on_disconnect(kNsp, [state](std::string sid, std::string reason) {
        return on_disconnect(state, std::move(sid), std::move(reason));
    });
    server.on(kNsp, "whoami", [](std::string sid, sio::Payload, sio::Ack ack) { return whoami(std::move(sid), std::move(ack)); });
    server.on(kNsp, "leave", [state](std::string sid, sio::Payload, sio::Ack) { return leave(state, std::move(sid)); });
    server.on(kNsp, "hold", [state](std::string sid, sio::Payload, sio::Ack) { return hold(state, std::move(sid)); });

    web::Application application;
    server.attach(application);  // before the routes, as an application does
    for (const char* route : {"/health", "/control/emit", "/control/broadcast", "/control/disconnect",
                              "/control/events", "/control/sockets"}) {
        application.add_get(route, [state](web::Request request) { return control(state, std::move(request)); });
    }

    std::optional<web::ListeningSocket> socket;
    try {
        socket.emplace("127.0.0.1", port, true);
    } catch (const std::exception& e) {
        std::cerr << "korvex-sio-testapp: listen: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "korvex-sio-testapp listening on http://127.0.0.1:" << socket->local_port() << "/" << std::endl;
    application.serve(socket->fd());
    return 0;
}
