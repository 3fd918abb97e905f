// Long-polling: the held GET that carries the session's packets, and the POST that brings the
// client's.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "runtime/socketio/engine_host.hpp"

namespace runtime::socketio::engine {

namespace asio = boost::asio;

namespace {

// How long a poll that may race the upgrade packet waits for the upgrade's outcome.
constexpr auto kUpgradeSettle = std::chrono::milliseconds(100);

// Completes when the client's side of the connection becomes readable: it closed the
// connection, or the server is shutting down and shut the socket's read side.
aio::Task<void> peer_gone(std::shared_ptr<web::RawConnection> conn) {
    co_await conn->stream.socket().async_wait(asio::ip::tcp::socket::wait_read, aio::use_tuple);
}

aio::Task<void> woken(SessionPtr session) { co_await session->poll_wake.async_wait(aio::use_tuple); }

}  // namespace

aio::Task<void> handle_poll(std::shared_ptr<Session::Host> host, std::shared_ptr<web::RawConnection> conn,
                            SessionPtr session) {
    if (session->poll_held) {
        // Two polls at once mean a broken client: refuse this one and end the session, which
        // answers the held poll with a close packet.
        session->close("transport error");
        co_return co_await refuse(conn, *host, 3, true);
    }
    if (session->closing()) {
        // The poll the client sent together with its close: it gets the noop it waits for.
        session->close("transport close", true);
        // Named first: GCC 12 destroys an aggregate temporary built inside a co_await twice.
        std::string noop = encode_text(Packet{PacketType::Noop, false, {}});
        co_return co_await answer(conn, *host, 200, std::move(noop));
    }
    session->poll_held = true;
    // A poll that comes once a WebSocket has taken the session over may be from a client that
    // has already sent the upgrade packet on it, and which connection the server reads first is
    // chance. So once the probe is answered, such a poll waits briefly for the outcome: 400 once
    // upgraded, the normal answer once abandoned, a noop if still under way (its client may be
    // waiting for this answer to upgrade). A poll held from before the takeover, or one after a
    // poll already answered during it, is a client pausing its polling to upgrade: a noop at once.
    const unsigned arrived_during = session->upgrade_taken ? session->takeovers : 0;  // 0: none
    std::optional<Session::Clock::time_point> settle_by;
    bool peer_left = false;
    bool upgraded = false;
    for (;;) {
        session->poll_wake.expires_at(Session::Clock::time_point::max());
        if (session->closed()) break;
        const bool awaits_upgrade = arrived_during != 0 && arrived_during == session->takeovers &&
                                    session->upgrade_taken && !session->poll_released;
        if (session->transport == Transport::WebSocket) {
            upgraded = awaits_upgrade;
            break;
        }
        if (session->upgrading && awaits_upgrade) {
            auto now = Session::Clock::now();
            if (!settle_by) settle_by = now + kUpgradeSettle;
            if (now >= *settle_by) break;
            session->poll_wake.expires_at(*settle_by);
        } else if (!session->queue.empty() || session->upgrading) {
            // Packets to carry, or probing: the client must stop polling, so a noop at once.
            break;
        }
        using namespace asio::experimental::awaitable_operators;
        auto outcome = co_await (woken(session) || peer_gone(conn));
        if (outcome.index() == 1) {
            peer_left = true;
            break;
        }
    }
    session->poll_held = false;
    if (upgraded) co_return co_await refuse(conn, *host, 3);
    if (session->upgrade_taken) session->poll_released = true;
    std::string body;
    if (!session->queue.empty() && (session->closed() || session->transport == Transport::Polling) && !peer_left) {
        body = encode_payload(session->queue);
        session->queue.clear();
        session->queued_bytes = 0;
    } else {
        body = encode_text(Packet{PacketType::Noop, false, {}});
    }
    co_await answer(conn, *host, 200, std::move(body), peer_left);
}

aio::Task<void> handle_post(std::shared_ptr<Session::Host> host, std::shared_ptr<web::RawConnection> conn,
                            SessionPtr session) {
    if (session->closing()) co_return co_await refuse(conn, *host, 1);
    const std::string& body = conn->request.body();
    if (body.size() > host->options.max_payload) {
        session->close("transport error");
        co_return co_await answer(conn, *host, 413, "{\"code\":3,\"message\":\"Payload too large\"}", true);
    }
    auto packets = decode_payload(body);
    if (!packets) {
        session->close("parse error");
        co_return co_await refuse(conn, *host, 3);
    }
    for (auto& packet : *packets) {
        if (session->closed()) break;
        session->received(std::move(packet));
    }
    // Handler tasks started by these packets run to their first suspension before the answer,
    // so an answer the client expects after "ok" is already queued.
    co_await asio::post(aio::loop(), asio::use_awaitable);
    bool client_closed = !packets->empty() && packets->back().type == PacketType::Close;
    if (session->closed() && !client_closed) {
        co_return co_await refuse(conn, *host, 1);
    }
    co_await answer(conn, *host, 200, "ok");
}

}  // namespace runtime::socketio::engine
