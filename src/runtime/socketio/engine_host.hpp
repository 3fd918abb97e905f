#pragma once
// Internal to the engine: its shared state and the pieces its sources share (Beast types).
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <map>
#include <string>

#include "runtime/aio/task_group.hpp"
#include "runtime/socketio/engine.hpp"
#include "runtime/web/raw_connection.hpp"
#include "runtime/web/request.hpp"

namespace runtime::socketio::engine {

struct Session::Host : std::enable_shared_from_this<Session::Host> {
    Options options;
    Callbacks callbacks;
    std::map<std::string, SessionPtr, std::less<>> sessions;
    aio::TaskGroup tasks{aio::loop().get_executor()};  // heartbeats

    // The session named `sid` when it is still open (closing it first when overdue).
    SessionPtr find(std::string_view sid);
    SessionPtr open(Transport transport);
    // "0{...}": the handshake that opens a session.
    std::string open_packet(const Session& session, bool offer_upgrade) const;
    void debug(const std::string& text) const;
};

// Writes one small HTTP answer with the cross-origin header; `close` ends the connection after.
aio::Task<void> answer(std::shared_ptr<web::RawConnection> conn, const Session::Host& host, int status,
                       std::string body, bool close = false);
// Engine.IO's error answer: 400 with {"code":N,"message":"..."}.
aio::Task<void> refuse(std::shared_ptr<web::RawConnection> conn, const Session::Host& host, int code,
                       bool close = false);

aio::Task<void> handle_poll(std::shared_ptr<Session::Host> host, std::shared_ptr<web::RawConnection> conn,
                            SessionPtr session);
aio::Task<void> handle_post(std::shared_ptr<Session::Host> host, std::shared_ptr<web::RawConnection> conn,
                            SessionPtr session);
// Completes the WebSocket handshake and closes the connection at once (a duplicate upgrade).
aio::Task<void> turn_away_websocket(std::shared_ptr<web::RawConnection> conn);
// Runs the WebSocket; `session` is null for a fresh connection, else the one being upgraded.
aio::Task<void> handle_websocket(std::shared_ptr<Session::Host> host, std::shared_ptr<web::RawConnection> conn,
                                 SessionPtr session);

}  // namespace runtime::socketio::engine
