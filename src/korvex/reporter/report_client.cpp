/*
 * Runs a live connection to a reporter on the asio loop. A client is connected first, either with
 * blocking calls or as a coroutine, and both ways leave an open socket, a line buffer and a set
 * connected flag in a shared ClientState. Subscribing then sends one request and loops: next_line
 * cuts out a line, decode_frame parses it, and the callback is awaited with the event. The
 * coroutines hold their own reference to the state, so it can outlast the client. Closing the
 * socket wakes a waiting read and so ends the loop.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <optional>

#include "korvex/reporter/line_channel.hpp"
#include "korvex/reporter/protocol.hpp"
#include "korvex/reporter/reporter.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"

namespace korvex::reporter {

namespace asio = boost::asio;
using runtime::Value;
using runtime::aio::Task;
using runtime::aio::use_tuple;
using Socket = asio::local::stream_protocol::socket;

namespace {

runtime::logging::Logger& logger() {
    static auto& log = runtime::logging::get_logger("korvex.reporter");
    return log;
}

}  // namespace

// Socket, buffer and flags shared by the client and its running coroutines. The flags are atomic,
// while the socket and end_reason rely on staying on the loop thread.
struct detail::ClientState {
    std::string socketpath;
    std::atomic<bool> connected{false};
    std::atomic<bool> subscribed{false};
    std::optional<Socket> socket;  // loop thread only
    std::string end_reason;        // loop thread only
    // Frames arrive many to a read; lines are cut out of this buffer from `start` on, and the
    // consumed front is dropped only when it is worth the move.
    std::string buffer;
    // Bytes from start up to scanned belong to an unfinished line and hold no newline, so start <=
    // scanned <= buffer.size().
    size_t start = 0;
    size_t scanned = 0;

    // Can be called repeatedly. The flag is cleared before the socket closes, so a coroutine woken
    // by the close already sees that this side ended it; end_reason is left as it was.
    void shut() {
        connected = false;
        if (socket && socket->is_open()) {
            boost::system::error_code ignored;
            socket->shutdown(Socket::shutdown_both, ignored);
            socket->close(ignored);
        }
    }
};

namespace {

// End is the peer's end of file, Closed a close or cancellation on this side. Failed has already
// been logged and given an end_reason by next_line, while TooLong is left to the caller to report.
enum class LineStatus { Line, End, Closed, TooLong, Failed };

// The next line (without its newline) of `state`'s stream, as a view into its buffer that holds
// until the next call.
Task<LineStatus> next_line(std::shared_ptr<detail::ClientState> state, std::string_view& line) {
    auto& s = *state;
    for (;;) {
        const void* nl = std::memchr(s.buffer.data() + s.scanned, '\n', s.buffer.size() - s.scanned);
        if (nl) {
            size_t end = static_cast<const char*>(nl) - s.buffer.data();
            line = std::string_view(s.buffer.data() + s.start, end - s.start);
            s.start = s.scanned = end + 1;
            // A finished line is measured too: one read can bring both the bytes that cross the
            // limit and the newline, after the check on the unfinished part has passed.
            co_return line.size() > kMaxFrameBytes ? LineStatus::TooLong : LineStatus::Line;
        }
        s.scanned = s.buffer.size();
        if (s.buffer.size() - s.start > kMaxFrameBytes) co_return LineStatus::TooLong;
        // Erasing invalidates the view handed out by the previous call. With start 700 of 1000
        // bytes, 300 remain, scanned becomes 300 and start 0.
        if (s.start > 0 && s.start >= s.buffer.size() / 2) {
            s.buffer.erase(0, s.start);
            s.scanned -= s.start;
            s.start = 0;
        }
        if (!s.socket || !s.socket->is_open()) co_return LineStatus::Closed;
        size_t old = s.buffer.size();
        s.buffer.resize(old + 65536);
        // The read fills the buffer directly, so nothing may resize it until the await returns.
        // The resize afterwards trims it to the n bytes received, back to the old size when n is
        // 0.
        auto [ec, n] = co_await s.socket->async_read_some(asio::buffer(s.buffer.data() + old, 65536), use_tuple);
        s.buffer.resize(old + n);
        if (ec == asio::error::eof) co_return LineStatus::End;
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return LineStatus::Closed;
        if (ec) {
            logger().error("Reporter connection to " + s.socketpath + " failed: " + ec.message());
            s.end_reason = "reading from it failed: " + ec.message();
            co_return LineStatus::Failed;
        }
    }
}

Task<void> run_subscription(std::shared_ptr<detail::ClientState> state, ReportClient::Callback callback) {
    auto& s = *state;
    if (!s.connected || !s.socket) throw runtime::RuntimeError("reporter client is not connected: " + s.socketpath);
    s.subscribed = true;
    // Kept in a named local because async_write does not copy the bytes; they must live until the
    // write completes.
    const std::string request = encode_frame(Value(runtime::Map{{"v", kProtocolVersion}, {"op", "subscribe"}}));
    auto [wec, written] = co_await asio::async_write(*s.socket, asio::buffer(request), use_tuple);
    (void)written;
    if (wec) {
        // If connected is already false, shut() ran during the write and caused the error, so it
        // is not logged or given as a reason.
        if (s.connected) {
            logger().error("Reporter at " + s.socketpath + " refused the subscription: " + wec.message());
            s.end_reason = "it refused the subscription: " + wec.message();
        }
        s.shut();
        co_return;
    }
    while (s.subscribed && s.connected) {
        std::string_view line;
        LineStatus status = co_await next_line(state, line);
        if (status == LineStatus::End) {
            logger().debug("Reporter at " + s.socketpath + " ended the stream");
            if (s.subscribed) s.end_reason = "it ended the stream";
        }
        if (status == LineStatus::TooLong) {
            logger().error("Reporter at " + s.socketpath + " sent a frame over " + std::to_string(kMaxFrameBytes) +
                           " bytes; connection closed");
            s.end_reason = "it sent a frame over " + std::to_string(kMaxFrameBytes) + " bytes";
        }
        if (status != LineStatus::Line) break;
        Value frame;
        try {
            frame = decode_frame(line);
        } catch (const std::exception& error) {
            logger().error("Reporter at " + s.socketpath + " sent a bad frame (" + error.what() + "); connection closed");
            s.end_reason = std::string("it sent a bad frame (") + error.what() + ")";
            break;
        }
        const Value type = frame.get("type");
        if (type == Value("event")) {
            // The flag may have been cleared while the read was waiting; an event that arrives
            // after that is dropped, not delivered.
            if (!s.subscribed) break;
            Value message = frame.get("data");
            if (!message.is_map()) {
                logger().error("Reporter at " + s.socketpath + " sent an event that is not a mapping; connection closed");
                s.end_reason = "it sent an event that is not a mapping";
                break;
            }
            try {
                auto delivery = callback(std::move(message));
                // Awaiting each delivery before the next read keeps events in order, and a slow
                // callback holds back reading.
                co_await std::move(delivery);
            } catch (...) {
                runtime::aio::rethrow_if_cancelled();
                // One message the viewer cannot handle must not stop the live view.
                logger().debug("Subscription callback failed", std::current_exception());
            }
        } else if (type == Value("error")) {
            logger().error("Reporter at " + s.socketpath + " reported: " + runtime::str(frame.get("message")));
            s.end_reason = "it reported an error: " + runtime::str(frame.get("message"));
            break;
        } else {
            logger().debug("Reporter frame of unknown type ignored: " + runtime::str(type));
        }
    }
    // Leaving the loop also ends the connection, so another subscription needs a new connect.
    s.shut();
}

}  // namespace

ReportClient::ReportClient(std::string socketpath)
    : state_(std::make_shared<detail::ClientState>()), subscribed(state_->subscribed) {
    state_->socketpath = std::move(socketpath);
}

ReportClient::~ReportClient() { close(); }

void ReportClient::connect() {
    if (state_->connected) return;
    std::string rest;
    // Blocks the calling thread. If it throws, the state has not been touched yet.
    runtime::fs::UniqueFd fd = detail::connect_reporter(state_->socketpath, detail::kGreetingTimeout, rest);
    state_->socket.emplace(runtime::aio::loop(), asio::local::stream_protocol(), fd.release());
    state_->buffer = std::move(rest);
    state_->start = state_->scanned = 0;
    state_->end_reason.clear();
    state_->connected = true;
}

Task<void> ReportClient::async_connect(std::chrono::milliseconds greeting_timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto state = state_;
    auto& s = *state;
    if (s.connected) co_return;
    const std::string where = "reporter at '" + s.socketpath + "': ";
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(s.socketpath);
    } catch (const std::exception&) {
        throw runtime::OSError(where + "the socket path is too long");
    }
    Socket socket(runtime::aio::loop());
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (ec == boost::system::errc::no_such_file_or_directory)
        throw runtime::FileNotFoundError(where + "no socket there (the job has not started, or has ended)");
    if (ec == asio::error::connection_refused)
        throw runtime::OSError(where + "connection refused: nobody listens on the socket (left behind by a job that is gone)");
    if (ec) throw runtime::OSError(where + "cannot connect: " + ec.message());

    // next_line works on the shared state, so the socket and an empty buffer must be in place
    // before the greeting is read; connected stays false until the greeting has been checked.
    s.socket.emplace(std::move(socket));
    s.buffer.clear();
    s.start = s.scanned = 0;
    s.end_reason.clear();
    asio::steady_timer timer(runtime::aio::loop());
    timer.expires_after(greeting_timeout);
    std::string_view line;
    auto greeting = next_line(state, line);
    auto expiry = timer.async_wait(use_tuple);
    // The first to finish cancels the other: index 0 carries the greeting's LineStatus, index 1
    // means the timer ran out.
    auto outcome = co_await (std::move(greeting) || std::move(expiry));
    // Closes and drops the socket, then returns the error for the caller to throw, so a failed
    // greeting does not leave a half-open connection behind.
    auto fail = [&s](std::string text) {
        s.shut();
        s.socket.reset();
        return runtime::OSError(std::move(text));
    };
    if (outcome.index() == 1) {
        throw fail(where + "it accepted the connection but sent no greeting within " +
                   std::to_string(greeting_timeout.count()) + " ms");
    }
    LineStatus status = std::get<0>(outcome);
    if (status != LineStatus::Line) throw fail(where + "it closed the connection before greeting");
    Value hello;
    try {
        hello = decode_frame(line);
    } catch (const std::exception& error) {
        throw fail(where + "its greeting is not one of this protocol: " + error.what());
    }
    if (hello.get("type") != Value("hello")) throw fail(where + "it did not greet: " + runtime::str(hello));
    s.end_reason.clear();
    // Bytes read past the greeting stay in the buffer, where the subscription's first next_line
    // picks them up.
    s.connected = true;
}

Task<void> ReportClient::subscribe(Callback callback) { return run_subscription(state_, std::move(callback)); }

// A read pending in a subscription then comes back as Closed, which adds no end_reason.
void ReportClient::close() { state_->shut(); }

bool ReportClient::connected() const noexcept { return state_->connected; }

const std::string& ReportClient::end_reason() const noexcept { return state_->end_reason; }

const std::string& ReportClient::socketpath() const noexcept { return state_->socketpath; }

}  // namespace korvex::reporter
