#pragma once
// A connection handed whole to a raw handler (runtime layer only: Beast types).
//
// The handler answers `request` on `stream` itself. When it returns without setting
// `taken_over`, the server goes on reading further requests from the same connection (when the
// request allowed keep-alive); with `taken_over` set the handler owns the connection from then
// on (a WebSocket) and the server forgets it. Timeouts are off while the handler runs.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace runtime::web {

struct RawConnection {
    explicit RawConnection(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)) {}
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    bool taken_over = false;
};

}  // namespace runtime::web
