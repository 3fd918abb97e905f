// The benchmark program of bench/socketio, in two roles.
//
//   bench-socketio server <port file>
//     runtime::socketio on 127.0.0.1:<port>: namespace "/" echoes `message` as `message-back`,
//     and `broadcast` with a count N emits `seq` 0..N-1 to every socket. Until SIGINT/SIGTERM.
//   bench-socketio client <port> echo <clients> <milliseconds>
//   bench-socketio client <port> broadcast <clients> <count>
//     A light load generator speaking Socket.IO frames over WebSockets directly, so the server,
//     not the client library, is what is measured; the same client drives the anchor. Prints one
//     JSON line: {"rate": round trips or deliveries per second, "p99_ms": ...}.

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "runtime/socketio/server.hpp"
#include "runtime/web/application.hpp"
#include "runtime/web/listening_socket.hpp"

namespace sio = runtime::socketio;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// The parameters are taken by value because they live in the coroutine's frame, so they outlast
// the handler call that made them. The reply carries the sender's sid as its last argument, where
// broadcast passes none.
runtime::aio::Task<void> echo(sio::Server* server, std::string sid, sio::Payload args) {
    server->emit("message-back", std::move(args), "/", sid);
    co_return;
}

runtime::aio::Task<void> broadcast(sio::Server* server, sio::Payload args) {
    // A missing or non-integer first argument counts as 0, and then, as with a negative count, the
    // loop emits nothing.
    int64_t count = !args.args.empty() && args.args[0].is_int() ? args.args[0].as_int() : 0;
    for (int64_t i = 0; i < count; ++i) server->emit("seq", runtime::Value(i));
    co_return;
}

int serve(const char* port_file) {
    sio::Server server;
    // The handlers capture this plain pointer. It stays valid because server is a local that
    // outlives app and the blocking app.serve call below.
    sio::Server* srv = &server;
    server.add_namespace("/");
    server.on("/", "message", [srv](std::string sid, sio::Payload args, sio::Ack) { return echo(srv, std::move(sid), std::move(args)); });
    server.on("/", "broadcast", [srv](std::string, sio::Payload args, sio::Ack) { return broadcast(srv, std::move(args)); });
    runtime::web::Application app;
    server.attach(app);

    // Port 0 lets the kernel pick a free port. The temporary ofstream closes at the end of its
    // statement, so the number is fully written before serving starts.
    runtime::web::ListeningSocket socket("127.0.0.1", 0, true);
    std::ofstream(port_file) << socket.local_port() << "\n";
    app.serve(socket.fd());
    return 0;
}

using Ws = websocket::stream<beast::tcp_stream>;

// State shared by reference between drive and the client coroutines. It needs no lock, since one
// thread runs the io_context, but it must outlive them all, so client() owns it.
struct Run {
    std::string mode;
    Clock::time_point deadline;
    // Milliseconds to run in echo mode, number of `seq` events in broadcast mode.
    int64_t count = 0;
    std::vector<double> latencies_ms;
    int done = 0;
    Clock::time_point last_done;
};

// Reads the next frame, answering Engine.IO pings on the way.
asio::awaitable<std::string> next_frame(Ws& ws, beast::flat_buffer& buffer) {
    for (;;) {
        // async_read appends to the buffer, so without this a frame would arrive joined to the one
        // before it.
        buffer.clear();
        co_await ws.async_read(buffer, asio::use_awaitable);
        std::string frame = beast::buffers_to_string(buffer.data());
        if (frame == "2") {
            // The temporary string lives until the whole co_await expression ends, so the buffer
            // stays valid during the write.
            co_await ws.async_write(asio::buffer(std::string("3")), asio::use_awaitable);
            continue;
        }
        co_return frame;
    }
}

// Returns a socket already joined to namespace "/", so callers can send events at once.
asio::awaitable<std::shared_ptr<Ws>> open(unsigned short port) {
    auto ws = std::make_shared<Ws>(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(*ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    // Turns off Nagle's algorithm, which could hold back small frames and distort the latencies.
    beast::get_lowest_layer(*ws).socket().set_option(asio::ip::tcp::no_delay(true));
    co_await ws->async_handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket", asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await next_frame(*ws, buffer);  // open
    co_await ws->async_write(asio::buffer(std::string("40")), asio::use_awaitable);
    // "40" asks to join the default namespace, and the server's acceptance starts with the same
    // two characters. Other frames are dropped until it comes.
    while ((co_await next_frame(*ws, buffer)).rfind("40", 0) != 0) {
    }
    co_return ws;
}

// Keeps one message in flight: the next is sent only after the reply, so the rate depends on
// latency. The deadline is checked before sending, so a round trip under way is still finished and
// counted.
asio::awaitable<void> echo_client(std::shared_ptr<Ws> ws, Run& run) {
    beast::flat_buffer buffer;
    const std::string message = R"(42["message","ping",42])";
    while (Clock::now() < run.deadline) {
        auto sent = Clock::now();
        co_await ws->async_write(asio::buffer(message), asio::use_awaitable);
        while ((co_await next_frame(*ws, buffer)).rfind(R"(42["message-back")", 0) != 0) {
        }
        run.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    ws->next_layer().close();
}

// Only one client may trigger, as every socket receives the whole series; a second trigger would
// double the events.
asio::awaitable<void> broadcast_client(std::shared_ptr<Ws> ws, Run& run, bool trigger) {
    beast::flat_buffer buffer;
    if (trigger) {
        std::string message = "42[\"broadcast\"," + std::to_string(run.count) + "]";
        co_await ws->async_write(asio::buffer(message), asio::use_awaitable);
    }
    for (int64_t seen = 0; seen < run.count;) {
        if ((co_await next_frame(*ws, buffer)).rfind(R"(42["seq")", 0) == 0) ++seen;
    }
    ++run.done;
    // Each client overwrites this, so it ends as the finish time of the slowest one.
    run.last_done = Clock::now();
    ws->next_layer().close();
}

asio::awaitable<void> drive(unsigned short port, int clients, Run& run) {
    std::vector<std::shared_ptr<Ws>> sockets;
    // All sockets are joined before any load starts. One that joined during a broadcast would miss
    // events and never reach its count.
    for (int i = 0; i < clients; ++i) sockets.push_back(co_await open(port));
    auto ex = co_await asio::this_coro::executor;
    auto start = Clock::now();
    if (run.mode == "echo") {
        run.deadline = start + std::chrono::milliseconds(run.count);
        for (auto& ws : sockets) asio::co_spawn(ex, echo_client(ws, run), asio::detached);
    } else {
        for (size_t i = 0; i < sockets.size(); ++i) asio::co_spawn(ex, broadcast_client(sockets[i], run, i == 0), asio::detached);
    }
    run.last_done = start;
    run.deadline = run.mode == "echo" ? run.deadline : start;
}

int client(unsigned short port, const std::string& mode, int clients, int64_t amount) {
    asio::io_context io;
    Run run;
    run.mode = mode;
    run.count = amount;
    Clock::time_point started;
    asio::co_spawn(io, drive(port, clients, run), [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        // Runs when drive ends, with the sockets open and the clients spawned, so connection time
        // stays out of the broadcast rate.
        started = Clock::now();
    });
    // Returns once drive and all the clients have finished, so run can be read freely below.
    io.run();
    double seconds;
    double rate;
    if (mode == "echo") {
        seconds = static_cast<double>(amount) / 1000.0;
        rate = static_cast<double>(run.latencies_ms.size()) / seconds;
    } else {
        seconds = std::chrono::duration<double>(run.last_done - started).count();
        // Each client receives each event: 10 clients and 1000 events in 0.5 s give 20000
        // deliveries per second.
        rate = static_cast<double>(clients) * static_cast<double>(amount) / seconds;
    }
    double p99 = 0;
    if (!run.latencies_ms.empty()) {
        std::sort(run.latencies_ms.begin(), run.latencies_ms.end());
        // With 200 samples this takes index 198, with one sample index 0; the index is always
        // below the size. Broadcast records no latencies, so its p99 stays 0.
        p99 = run.latencies_ms[run.latencies_ms.size() * 99 / 100];
    }
    std::cout << "{\"rate\":" << rate << ",\"p99_ms\":" << p99 << "}" << std::endl;
    return 0;
}

}  // namespace

// The argument count includes the program name: 3 for the server, 6 for a client. Anything else
// prints the usage and exits with 2.
int main(int argc, char** argv) {
    std::string role = argc > 1 ? argv[1] : "";
    if (role == "server" && argc == 3) return serve(argv[2]);
    if (role == "client" && argc == 6) {
        return client(static_cast<unsigned short>(std::stoi(argv[2])), argv[3], std::stoi(argv[4]), std::stoll(argv[5]));
    }
    std::cerr << "usage: bench-socketio server <port file> | bench-socketio client <port> echo|broadcast <clients> <ms|count>\n";
    return 2;
}
