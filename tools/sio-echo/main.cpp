// korvex-sio-echo: our Engine.IO / Socket.IO layer with an echo application, so standard
// clients and protocol conformance tests can drive it.
//
//   korvex-sio-echo --port 3000 --ping-interval 300 --ping-timeout 200 --max-payload 1000000
//                   --connect-timeout 1000
//
// `/engine.io/` echoes every message; `/socket.io/` runs namespaces "/" and "/custom" with the
// `auth`, `message-back` and `message-with-ack` behaviours. Runs until SIGINT or SIGTERM.

#include <charconv>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "runtime/socketio/engine.hpp"
#include "runtime/socketio/server.hpp"
#include "runtime/web/application.hpp"
#include "runtime/web/listening_socket.hpp"

namespace sio = runtime::socketio;

namespace {

// The parameters are taken by value so that they live in the coroutine frame; references into the
// calling lambda could dangle once the task is suspended. The same holds for the two coroutines
// below.
runtime::aio::Task<std::optional<runtime::Value>> greet(sio::Server* server, std::string nsp, std::string sid,
                                                         runtime::Value auth) {
    // Queued now, sent right after the CONNECT reply.
    server->emit("auth", std::move(auth), nsp, sid);
    co_return std::nullopt;
}

runtime::aio::Task<void> message_back(sio::Server* server, std::string nsp, std::string sid, sio::Payload args) {
    server->emit("message-back", std::move(args), nsp, sid);
    co_return;
}

runtime::aio::Task<void> ack_back(sio::Payload args, sio::Ack ack) {
    // An empty ack means there is nothing to call, so the arguments are dropped and no reply is
    // made.
    if (ack) ack(std::move(args));
    co_return;
}

// The handlers keep a raw pointer to the server, so it must outlive them. The namespace name is
// copied into each capture because the reference parameter ends with this call.
void add_echo_namespace(sio::Server& server, const std::string& nsp) {
    sio::Server* srv = &server;
    server.add_namespace(nsp);
    server.on_connect(nsp, [srv, nsp](std::string sid, runtime::Value auth) {
        return greet(srv, nsp, std::move(sid), std::move(auth));
    });
    // The ack is left unnamed and unused: this handler answers with an event of its own, addressed
    // to the sender's sid.
    server.on(nsp, "message", [srv, nsp](std::string sid, sio::Payload args, sio::Ack) {
        return message_back(srv, nsp, std::move(sid), std::move(args));
    });
    server.on(nsp, "message-with-ack",
              [](std::string, sio::Payload args, sio::Ack ack) { return ack_back(std::move(args), std::move(ack)); });
}

// Returns 2 so that main can pass it straight on as the exit status, distinct from the 1 used when
// listening fails.
int usage(const std::string& why) {
    std::cerr << "korvex-sio-echo: " << why << "\n"
              << "usage: korvex-sio-echo [--port N] [--ping-interval MS] [--ping-timeout MS] [--max-payload BYTES]"
                 " [--connect-timeout MS]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Serves as both the defaults and the list of accepted options, since a name absent from this
    // map is refused.
    std::map<std::string, long long> flags = {{"--port", 3000},          {"--ping-interval", 25000},
                                              {"--ping-timeout", 20000}, {"--max-payload", 1000000},
                                              {"--connect-timeout", 45000}};
    // Arguments are read in name and value pairs, hence the step of two. A repeated option keeps
    // its last value.
    for (int i = 1; i < argc; i += 2) {
        auto flag = flags.find(argv[i]);
        if (flag == flags.end()) return usage(std::string("unknown option ") + argv[i]);
        if (i + 1 >= argc) return usage(std::string(argv[i]) + " needs a value");
        std::string_view text = argv[i + 1];
        long long value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character it cannot use, so "300ms" yields 300 with end at
        // the "m" and is refused by the second test. Empty text, a leading plus and overflow set
        // ec, while "-1" parses and fails the last test.
        if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
            return usage(std::string(argv[i]) + " takes a decimal integer, not " + std::string(text));
        }
        flag->second = value;
    }
    // Port 0 is let through and asks the system for a free port.
    if (flags["--port"] > 65535) return usage("--port must be 0-65535");

    sio::engine::Options engine_options;
    engine_options.ping_interval = std::chrono::milliseconds(flags["--ping-interval"]);
    engine_options.ping_timeout = std::chrono::milliseconds(flags["--ping-timeout"]);
    engine_options.max_payload = static_cast<uint64_t>(flags["--max-payload"]);
    sio::engine::Callbacks echo;
    // The received packet itself is moved back to its session, not rebuilt.
    echo.on_message = [](const sio::engine::SessionPtr& session, sio::engine::Packet message) {
        session->send(std::move(message));
    };
    sio::engine::Engine engine(engine_options, std::move(echo));

    sio::Options options;
    options.path = "/socket.io/";
    options.ping_interval = engine_options.ping_interval;
    options.ping_timeout = engine_options.ping_timeout;
    options.max_payload = engine_options.max_payload;
    options.connect_timeout = std::chrono::milliseconds(flags["--connect-timeout"]);
    sio::Server server(options);
    add_echo_namespace(server, "/");
    add_echo_namespace(server, "/custom");

    runtime::web::Application app;
    app.limits().shutdown_grace = std::chrono::seconds(2);
    // Only ever raises the application's body limit, so a small --max-payload leaves it unchanged.
    app.limits().raw_body_limit = std::max<uint64_t>(app.limits().raw_body_limit, engine_options.max_payload);
    // The reference capture relies on engine being declared before app, and so destroyed after it.
    app.add_raw_handler("/engine.io/", [&engine](std::shared_ptr<runtime::web::RawConnection> conn) {
        return engine.handle(std::move(conn));
    });
    server.attach(app);

    // The optional lets the socket be constructed inside the try block yet stay open until main
    // returns.
    std::optional<runtime::web::ListeningSocket> socket;
    try {
        socket.emplace("127.0.0.1", flags["--port"], true);
    } catch (const std::exception& e) {
        std::cerr << "korvex-sio-echo: cannot listen on 127.0.0.1:" << flags["--port"] << ": " << e.what() << "\n";
        return 1;
    }
    // Printed once the socket exists, with the port actually bound, which matters for --port 0;
    // endl flushes it for a waiting parent process.
    std::cerr << "korvex-sio-echo listening on http://127.0.0.1:" << socket->local_port() << "/" << std::endl;
    // Blocks while the program is serving; the lines below run only after it returns.
    app.serve(socket->fd());
    engine.close_all("server shutting down");
    std::cerr << "korvex-sio-echo stopped" << std::endl;
    return 0;
}
