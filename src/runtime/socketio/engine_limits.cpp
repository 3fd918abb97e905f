// Caps on what clients may hold: sessions in all and per peer address, and the bytes waiting in
// all sessions' queues together.
#include <boost/asio/ip/tcp.hpp>

#include "runtime/socketio/engine_host.hpp"

namespace runtime::socketio::engine {

namespace {

// The oldest session that has not connected to a namespace yet, among those `counted`.
template <class Counted>
SessionPtr oldest_idle(const std::map<std::string, SessionPtr, std::less<>>& sessions, Counted counted) {
    SessionPtr oldest;
    for (const auto& [sid, session] : sessions) {
        if (!counted(*session) || !session->awaiting_connect() || session->closed()) continue;
        if (!oldest || session->serial < oldest->serial) oldest = session;
    }
    return oldest;
}

}  // namespace

bool Session::Host::admit(const std::string& peer) {
    const auto any = [](const Session&) { return true; };
    const auto same_peer = [&peer](const Session& s) { return s.peer == peer; };
    // A handshake flood opens sessions that never connect: they give way to new ones, so the
    // flood cannot lock a browser out for the length of the connect timeout.
    if (options.max_sessions_per_peer > 0) {
        size_t from_peer = 0;
        for (const auto& [sid, session] : sessions) from_peer += session->peer == peer ? 1 : 0;
        if (from_peer >= options.max_sessions_per_peer) {
            auto idle = oldest_idle(sessions, same_peer);
            if (!idle) return false;
            idle->close("connect timeout");
        }
    }
    if (options.max_sessions > 0 && sessions.size() >= options.max_sessions) {
        auto idle = oldest_idle(sessions, any);
        if (!idle) return false;
        idle->close("connect timeout");
    }
    return true;
}

size_t& Session::Host::queued_total() {
    const uint64_t turn = aio::loop_turn();
    if (turn != queued_turn) {
        // The transports drain queues without telling: count afresh once per turn.
        queued_turn = turn;
        queued_sum = 0;
        for (const auto& [sid, session] : sessions) queued_sum += session->queued_bytes;
    }
    return queued_sum;
}

aio::Task<void> refuse_busy(std::shared_ptr<web::RawConnection> conn, const Session::Host& host) {
    co_await answer(std::move(conn), host, 503, "{\"code\":4,\"message\":\"Too many sessions\"}", true);
}

std::string peer_of(const web::RawConnection& conn) {
    boost::system::error_code ec;
    auto endpoint = conn.stream.socket().remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

}  // namespace runtime::socketio::engine
