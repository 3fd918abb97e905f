// One connection: read requests, answer them, keep the connection alive while both sides want.
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/web/application_state.hpp"

namespace runtime::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

auto& log() { return logging::get_logger("runtime.web"); }


Response refusal(int status) {
    return Response::text(std::to_string(status) + ": " + std::string(reason_phrase(status)), status);
}

template <class Message>
void set_fields(Message& message, const Response& response) {
    for (const auto& [name, value] : response.headers) message.insert(name, clean_header_value(value));
    if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
}

// Writes the file in bounded chunks, so memory stays flat whatever its size. Reads of large
// chunks go to the I/O pool: a cold disk must not stall other connections on the loop.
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
        http::response<http::string_body> res{http::status::not_found, version};
        set_fields(res, missing);
        res.body() = missing.body;
        res.keep_alive(keep_alive);
        res.prepare_payload();
        conn.stream.expires_after(limits.write_timeout);
        auto [ec, n] = co_await http::async_write(conn.stream, res, aio::use_tuple);
        co_return !ec && keep_alive;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
    set_fields(res, response);
    res.content_length(size);
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{res};
    conn.stream.expires_after(limits.write_timeout);
    if (auto [ec, n] = co_await http::async_write_header(conn.stream, serializer, aio::use_tuple); ec) co_return false;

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
        conn.stream.expires_after(limits.write_timeout);
        auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(chunk.data(), static_cast<size_t>(got)),
                                                  aio::use_tuple);
        if (ec) co_return false;
        sent += static_cast<uint64_t>(got);
    }
    co_return keep_alive;
}

aio::Task<bool> write_response(RawConnection& conn, const ServerLimits& limits, Response response, unsigned version,
                               bool keep_alive) {
    if (response.file || response.file_fd) co_return co_await write_file(conn, limits, std::move(response), version, keep_alive);
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    set_fields(res, response);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    conn.stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await http::async_write(conn.stream, res, aio::use_tuple);
    co_return !ec && keep_alive;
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
        conn->stream.expires_after(limits.header_timeout);
        auto [ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, parser, aio::use_tuple);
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

        conn->stream.expires_never();  // handlers may take long (a parse); that is no timeout
        Response response = co_await answer(app, std::move(*request));
        if (!co_await write_response(*conn, limits, std::move(response), version, keep_alive)) co_return;
    }
}

}  // namespace runtime::web
