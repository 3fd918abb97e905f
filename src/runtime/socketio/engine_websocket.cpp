// The WebSocket transport: a fresh session opened over it, or a polling session taken over
// after the probe. One reader and one writer per connection; the writer alone writes.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "runtime/socketio/engine_host.hpp"

namespace runtime::socketio::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(5);

struct Link {
    explicit Link(beast::tcp_stream& stream) : ws(stream) {}
    websocket::stream<beast::tcp_stream&> ws;
    SessionPtr session;
    std::deque<Packet> direct;  // written ahead of the session's queue: open and probe answers
    bool is_transport = false;  // the session's packets go this way (fresh, or upgrade done)
};

// Ends whatever is still pending on the connection once `grace` has passed.
aio::Task<void> drop_after(std::weak_ptr<web::RawConnection> weak, std::chrono::steady_clock::duration grace) {
    co_await aio::sleep(grace);
    if (auto conn = weak.lock()) {
        boost::system::error_code ignored;
        conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        conn->stream.socket().close(ignored);
    }
}

aio::Task<bool> write_packet(std::shared_ptr<Link> link, const Packet& packet) {
    boost::system::error_code ec;
    if (packet.binary) {
        link->ws.binary(true);
        std::tie(ec, std::ignore) = co_await link->ws.async_write(asio::buffer(packet.data), aio::use_tuple);
    } else {
        link->ws.text(true);
        std::string text = encode_text(packet);
        std::tie(ec, std::ignore) = co_await link->ws.async_write(asio::buffer(text), aio::use_tuple);
    }
    co_return !ec;
}

aio::Task<void> write_loop(std::shared_ptr<Link> link) {
    Session& session = *link->session;
    for (;;) {
        if (!link->direct.empty()) {
            Packet packet = std::move(link->direct.front());
            link->direct.pop_front();
            if (!co_await write_packet(link, packet)) co_return;
        } else if (link->is_transport && !session.queue.empty()) {
            Packet packet = std::move(session.queue.front());
            session.queue.pop_front();
            session.queued_bytes -= std::min(session.queued_bytes, packet.data.size() + 1);
            if (!co_await write_packet(link, packet)) co_return;
        } else if (session.closed()) {
            co_await link->ws.async_close(websocket::close_code::normal, aio::use_tuple);
            co_return;
        } else {
            // Idle: re-arm, then wait. Nothing ran since the checks above, so no wake-up is lost.
            session.write_wake.expires_at(Session::Clock::time_point::max());
            co_await session.write_wake.async_wait(aio::use_tuple);
        }
    }
}

aio::Task<void> read_loop(std::shared_ptr<Link> link) {
    Session& session = *link->session;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await link->ws.async_read(buffer, aio::use_tuple);
        if (ec) {
            if (ec == websocket::error::message_too_big && link->is_transport) session.close("transport error");
            co_return;
        }
        Packet packet;
        if (link->ws.got_text()) {
            auto text = decode_text(beast::buffers_to_string(buffer.data()));
            if (!text) {
                session.close("parse error");
                co_return;
            }
            packet = std::move(*text);
        } else {
            packet = Packet{PacketType::Message, true, beast::buffers_to_string(buffer.data())};
        }
        if (!link->is_transport) {
            if (packet.type == PacketType::Ping && packet.data == "probe") {
                link->direct.push_back(Packet{PacketType::Pong, false, "probe"});
                session.upgrading = true;  // the held poll now answers with a noop
                session.notify();
                continue;
            }
            if (packet.type == PacketType::Upgrade) {
                session.upgrading = false;
                session.transport = Transport::WebSocket;
                link->is_transport = true;
                session.notify();
                continue;
            }
            co_return;  // anything else abandons the upgrade; polling goes on
        }
        session.received(std::move(packet));
        if (session.closed()) co_return;
    }
}

}  // namespace

aio::Task<void> turn_away_websocket(std::shared_ptr<web::RawConnection> conn) {
    conn->stream.expires_never();
    conn->taken_over = true;
    websocket::stream<beast::tcp_stream&> ws(conn->stream);
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), std::chrono::seconds(5), false});
    auto [ec] = co_await ws.async_accept(conn->request, aio::use_tuple);
    if (!ec) co_await ws.async_close(websocket::close_code::policy_error, aio::use_tuple);
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
}

aio::Task<void> handle_websocket(std::shared_ptr<Session::Host> host, std::shared_ptr<web::RawConnection> conn,
                                 SessionPtr session) {
    // However this ends, the web server must not read HTTP from this connection again.
    conn->stream.expires_never();
    auto link = std::make_shared<Link>(conn->stream);
    link->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    link->ws.read_message_max(host->options.max_payload);
    if (session) session->upgrade_taken = true;
    auto [ec] = co_await link->ws.async_accept(conn->request, aio::use_tuple);
    if (ec) {
        if (session) session->upgrade_taken = false;
        conn->taken_over = true;
        co_return;
    }
    if (session) {
        ++session->takeovers;
        session->poll_released = false;
    } else {
        session = host->open(Transport::WebSocket, peer_of(*conn));
        link->direct.push_back(*decode_text(host->open_packet(*session, false)));
        link->is_transport = true;
        if (host->callbacks.on_open) host->callbacks.on_open(session);
    }
    link->session = session;
    // Closing writes a close frame and waits for the client's; a client that is not reading
    // gets a few seconds, then every pending operation on the connection fails.
    session->on_closed = [host, weak = std::weak_ptr<web::RawConnection>(conn)] {
        host->tasks.spawn("socketio.close-grace", drop_after(weak, kCloseGrace));
    };
    {
        using namespace asio::experimental::awaitable_operators;
        co_await (read_loop(link) || write_loop(link));
    }
    session->on_closed = nullptr;
    if (link->is_transport) {
        session->close("transport close");
    } else if (!session->closed()) {
        session->upgrading = false;
        session->upgrade_taken = false;
        session->notify();
    }
    conn->taken_over = true;
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
}

}  // namespace runtime::socketio::engine
