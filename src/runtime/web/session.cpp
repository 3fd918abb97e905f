// One connection: read requests, answer them, keep the connection alive while both sides want.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <span>
#include <tuple>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/web/application_state.hpp"
#include "runtime/web/response_header.hpp"

namespace runtime::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

auto& log() { return logging::get_logger("runtime.web"); }


Response refusal(int status) {
    return Response::text(std::to_string(status) + ": " + std::string(reason_phrase(status)), status);
}

// An answer's pieces: its header and its body (or a chunk of it); either may be empty.
using Pieces = std::array<asio::const_buffer, 2>;

// Writes `pieces` in order as one gathered write. What the socket takes at once goes out
// straight away with no timer; only a full socket waits, under the write timeout (one timer
// per answer at most). False when the connection failed or timed out.
// `pieces` views the caller's buffers, which outlive the call it awaits.
aio::Task<bool> send_gathered(RawConnection& conn, const ServerLimits& limits, std::span<const asio::const_buffer> pieces) {
    size_t left = 0;
    for (const auto& piece : pieces) left += piece.size();
    if (left == 0) co_return true;
    // The first write takes what fits one call; the loop below sends whatever is left.
    constexpr size_t kFirstPieces = 64;
    std::array<iovec, kFirstPieces> iov;
    size_t used = 0;
    for (const auto& piece : pieces) {
        if (used == kFirstPieces) break;
        if (piece.size() == 0) continue;
        iov[used++] = {const_cast<void*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = iov.data();
    message.msg_iovlen = used;
    ssize_t sent;
    do {
        sent = ::sendmsg(conn.stream.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
    if (done == left) co_return true;
    // Drop what went out, then wait for room for the rest.
    std::vector<asio::const_buffer> rest;
    for (const auto& piece : pieces) {
        if (done >= piece.size()) {
            done -= piece.size();
            continue;
        }
        rest.push_back(piece + done);
        done = 0;
    }
    // Each wait hands the socket all that is left (asio::async_write would cut it into 64 KiB
    // writes: a large answer then costs a thousand wake-ups).
    conn.stream.expires_after(limits.write_timeout);
    for (size_t first = 0; first < rest.size();) {
        auto [ec, n] = co_await conn.stream.async_write_some(
            std::span<const asio::const_buffer>(rest).subspan(first, std::min<size_t>(rest.size() - first, 16)),
            aio::use_tuple);
        if (ec) co_return false;
        for (; first < rest.size() && n >= rest[first].size(); ++first) n -= rest[first].size();
        if (first < rest.size()) rest[first] += n;
    }
    co_return true;
}

// Writes the file in bounded chunks, so memory stays flat whatever its size; the header goes
// out with the first chunk (a small file is one write). Reads of large chunks go to the I/O
// pool: a cold disk must not stall other connections on the loop.
aio::Task<bool> write_file(RawConnection& conn, const ServerLimits& limits, Response response, unsigned version,
                           bool keep_alive) {
    fs::UniqueFd own;
    if (!response.file_fd) own.reset(::open(response.file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const fs::UniqueFd& fd = response.file_fd ? *response.file_fd : own;
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Response missing = refusal(404);
        missing.headers = response.headers;
        missing.content_type = "text/plain; charset=utf-8";
        std::string header = response_header(missing, version, keep_alive, missing.body.size());
        const Pieces pieces{asio::buffer(header), asio::buffer(missing.body)};
        bool sent = co_await send_gathered(conn, limits, pieces);
        co_return sent && keep_alive;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string header = response_header(response, version, keep_alive, size);

    std::string chunk(std::min<uint64_t>(limits.file_chunk, std::max<uint64_t>(size, 1)), '\0');
    uint64_t sent = 0;
    while (sent < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - sent));
        ssize_t got;
        if (want < 64 * 1024) {
            got = ::pread(fd.get(), chunk.data(), want, static_cast<off_t>(sent));
        } else {
            // A named local: GCC 12 destroys a capturing lambda temporary in a co_await twice.
            auto read_chunk = [&fd, &chunk, want, sent] {
                return ::pread(fd.get(), chunk.data(), want, static_cast<off_t>(sent));
            };
            got = co_await aio::offload(read_chunk);
        }
        // The file shrank or failed under us: the length is already promised, so the only honest
        // end is to drop the connection.
        if (got <= 0) co_return false;
        const Pieces pieces{sent == 0 ? asio::buffer(header) : asio::const_buffer(),
                            asio::buffer(chunk.data(), static_cast<size_t>(got))};
        if (!co_await send_gathered(conn, limits, pieces)) co_return false;
        sent += static_cast<uint64_t>(got);
    }
    if (size == 0) {
        const Pieces pieces{asio::buffer(header), asio::const_buffer()};
        if (!co_await send_gathered(conn, limits, pieces)) co_return false;
    }
    co_return keep_alive;
}

aio::Task<bool> write_response(RawConnection& conn, const ServerLimits& limits, Response response, unsigned version,
                               bool keep_alive) {
    if (response.file || response.file_fd) co_return co_await write_file(conn, limits, std::move(response), version, keep_alive);
    // A shared body is written straight from its buffer: a large answer kept for many requests
    // is never copied per request.
    if (response.shared_pieces) {
        size_t length = 0;
        for (const std::string& piece : *response.shared_pieces) length += piece.size();
        std::string header = response_header(response, version, keep_alive, length);
        std::vector<asio::const_buffer> buffers{asio::buffer(header)};
        for (const std::string& piece : *response.shared_pieces) buffers.push_back(asio::buffer(piece));
        bool sent = co_await send_gathered(conn, limits, buffers);
        co_return sent && keep_alive;
    }
    std::string_view body = response.shared_body ? std::string_view(*response.shared_body) : response.body;
    std::string header = response_header(response, version, keep_alive, body.size());
    const Pieces pieces{asio::buffer(header), asio::buffer(body.data(), body.size())};
    bool sent = co_await send_gathered(conn, limits, pieces);
    co_return sent && keep_alive;
}

aio::Task<Response> answer(Application& app, Request request) {
    try {
        co_return co_await app.handle(std::move(request));
    } catch (const HttpError& e) {
        co_return refusal(e.status());
    } catch (...) {
        aio::rethrow_if_cancelled();
        log().error("Unhandled error in request handler", std::current_exception());
        co_return refusal(500);
    }
}

Fields header_fields(const http::request<http::string_body>& req) {
    Fields fields;
    for (const auto& field : req) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return fields;
}

}  // namespace

aio::Task<void> run_session(Application& app, Application::State& state, std::shared_ptr<RawConnection> conn) {
    const ServerLimits& limits = state.limits;
    bool first = true;
    for (;;) {
        if (!first && conn->buffer.size() == 0) {
            // Keep-alive: wait for the next request's first bytes; the header clock starts then.
            conn->stream.expires_after(limits.idle_timeout);
            auto [ec, n] = co_await conn->stream.async_read_some(conn->buffer.prepare(4096), aio::use_tuple);
            if (ec) co_return;
            conn->buffer.commit(n);
        }
        first = false;

        http::request_parser<http::string_body> parser;
        parser.header_limit(limits.header_limit);
        // The header is read before we know whether a raw handler takes the path: allow the larger
        // limit there, then hold ordinary requests to theirs.
        parser.body_limit(std::max(limits.body_limit, limits.raw_body_limit));
        beast::error_code ec;
        bool parsed_at_once = false;
        if (conn->buffer.size() > 0) {
            // A header already read whole (the usual case) is parsed at once: no read operation
            // and no timer for it. A part of one waits for the rest below.
            conn->buffer.consume(parser.put(conn->buffer.data(), ec));
            parsed_at_once = ec != http::error::need_more;
        }
        if (!parsed_at_once) {
            conn->stream.expires_after(limits.header_timeout);
            auto [read_ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, parser, aio::use_tuple);
            ec = read_ec;
        }
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
            ec == asio::error::eof || ec == asio::error::connection_reset) {
            co_return;
        }
        if (ec) {
            int status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
            co_await write_response(*conn, limits, refusal(status), 11, false);
            co_return;
        }
        std::string target(parser.get().target());
        auto path_end = target.find('?');
        const RawHandler* raw = app.raw_handler_for(std::string_view(target).substr(0, path_end));
        if (!raw) {
            auto length = parser.content_length();
            if (length && *length > limits.body_limit) {
                co_await write_response(*conn, limits, refusal(413), 11, false);
                co_return;
            }
            parser.body_limit(limits.body_limit);
        }
        if (!parser.is_done()) {
            // The header clock covers the body; a header parsed at once set none yet.
            if (parsed_at_once) conn->stream.expires_after(limits.header_timeout);
            auto [body_ec, body_n] = co_await http::async_read(conn->stream, conn->buffer, parser, aio::use_tuple);
            if (body_ec) {
                if (body_ec == http::error::body_limit) co_await write_response(*conn, limits, refusal(413), 11, false);
                co_return;
            }
        }
        bool keep_alive = parser.get().keep_alive();
        unsigned version = parser.get().version();

        std::optional<Request> request;
        std::optional<Response> refused;
        try {
            request.emplace(std::string(parser.get().method_string()), target, header_fields(parser.get()));
            if (state.guard) refused = state.guard(*request);
        } catch (const HttpError& e) {
            refused = refusal(e.status());
        } catch (...) {
            log().error("Request guard failed", std::current_exception());
            refused = refusal(500);
        }
        if (refused) {
            co_await write_response(*conn, limits, std::move(*refused), version, false);
            co_return;
        }

        if (raw) {
            conn->request = parser.release();
            conn->stream.expires_never();
            co_await (*raw)(conn);
            if (conn->taken_over || !keep_alive) co_return;
            continue;
        }

        // No timer while the handler runs (a parse may take long): nothing waits on the socket
        // then, and the answer's write sets its own deadline when it has to wait.
        Response response = co_await answer(app, std::move(*request));
        if (response.file && !response.file_fd) {
            // A small file (the page shell, the app's modules) comes from memory while unchanged.
            if (auto content = state.small_files.content(*response.file)) {
                response.shared_body = std::move(content);
                response.file.reset();
            }
        }
        if (!co_await write_response(*conn, limits, std::move(response), version, keep_alive)) co_return;
    }
}

}  // namespace runtime::web
