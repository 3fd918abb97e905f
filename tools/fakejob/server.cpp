// The reporter side of the fake job: greeting, tree answers and the event stream.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <iostream>

#include "fakejob.hpp"
#include "korvex/reporter/protocol.hpp"

namespace fakejob {

namespace asio = boost::asio;
using runtime::aio::use_tuple;
using Socket = asio::local::stream_protocol::socket;

namespace {

// A subscriber that falls this far behind is cut off rather than growing the job's memory.
constexpr size_t kMaxQueued = 1'000'000;
// Bounds the one request line a client may send: if 65536 bytes arrive without a newline,
// async_read_until fails and the session ends without an answer.
constexpr size_t kMaxRequestBytes = 64 * 1024;

std::string frame(std::initializer_list<runtime::Map::Entry> entries) {
    runtime::Map m{{"v", korvex::reporter::kProtocolVersion}};
    for (const auto& [k, v] : entries) m.set(k, v);
    return korvex::reporter::encode_frame(Value(std::move(m)));
}

// Errors are ignored because the peer may have gone or stop() may have closed the socket before; a
// second call does nothing more.
void shut(Socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

// Shared by the subscriber list, serve_subscriber and watch_peer, so it stays alive until the last
// of them lets go, even after it has left the list.
struct Server::Subscriber {
    explicit Subscriber(Socket s) : socket(std::move(s)), wake(socket.get_executor()) {}
    Socket socket;
    // Used as a signal, not a clock: it is set never to expire, and cancel() wakes the coroutine
    // waiting on it.
    asio::steady_timer wake;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool closing = false;  // flush what is queued, then end the connection
    bool gone = false;     // the peer went away or the connection failed
};

Server::Server(asio::io_context& io, const Options& options) : io_(io), options_(options) {}

Server::~Server() { stop(); }

void Server::start() {
    fs::create_directories(options_.run_dir());
    const std::string path = options_.socket_path().string();
    // A socket left by an earlier run is replaced; anything else under that name is not ours.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    acceptor_.emplace(io_, asio::local::stream_protocol::endpoint(path));
    asio::co_spawn(io_, accept_loop(), asio::detached);
}

void Server::stop() {
    // Run::finish() and the destructor both end up here; the open check keeps the second call from
    // removing a socket file that someone else has since created.
    if (acceptor_ && acceptor_->is_open()) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        ::unlink(options_.socket_path().c_str());
    }
    for (auto& sub : subscribers_) {
        sub->gone = true;
        shut(sub->socket);
        sub->wake.cancel();
    }
    subscribers_.clear();
    notify_waiters();
}

Task<void> Server::accept_loop() {
    while (acceptor_ && acceptor_->is_open()) {
        auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
        // A closed acceptor ends the loop; after other accept errors it goes on to the next
        // connection.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
}

Task<void> Server::session(Socket socket) {
    const std::string hello = frame({{"type", "hello"}, {"job", options_.name}});
    auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(hello), use_tuple);
    (void)hn;
    if (hec) co_return;
    std::string request;
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request, kMaxRequestBytes), '\n',
                                                    use_tuple);
    if (rec) co_return;
    Value op;
    std::string refusal;
    try {
        op = korvex::reporter::decode_frame(std::string_view(request).substr(0, n - 1)).get("op");
    } catch (const std::exception& error) {
        // co_await is not allowed inside a catch handler, so the text is kept and sent below.
        refusal = error.what();
    }
    if (!refusal.empty()) {
        const std::string answer = frame({{"type", "error"}, {"message", refusal}});
        co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
        shut(socket);
        co_return;
    }
    if (op == Value("testsuite")) {
        const std::string answer = frame({{"type", "testsuite"}, {"data", job_ ? job_->tree() : Value()}});
        co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
        shut(socket);
    } else if (op == Value("subscribe")) {
        auto sub = std::make_shared<Subscriber>(std::move(socket));
        // Listed before the first wait, so events broadcast from here on are queued for this
        // subscriber.
        subscribers_.push_back(sub);
        notify_waiters();
        co_await serve_subscriber(sub);
    } else {
        const std::string answer = frame({{"type", "error"}, {"message", "unknown op " + runtime::repr(op)}});
        co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
        shut(socket);
    }
}

namespace {

// Notices the peer's end of stream (nothing else is expected from a subscriber).
Task<void> watch_peer(std::shared_ptr<Server::Subscriber> sub) {
    char byte;
    for (;;) {
        auto [ec, n] = co_await sub->socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
        (void)n;
        if (ec) break;
    }
    sub->gone = true;
    sub->wake.cancel();
}

}  // namespace

Task<void> Server::serve_subscriber(std::shared_ptr<Subscriber> sub) {
    // Counts connections still being served, including those drop_subscribers has already taken
    // off the list; close_subscribers waits for it to reach 0.
    ++serving_;
    asio::co_spawn(io_, watch_peer(sub), asio::detached);
    std::string batch;
    while (!sub->gone) {
        if (sub->queue.empty()) {
            // Checked only when the queue is empty, so a closing subscriber is still sent what was
            // queued.
            if (sub->closing) break;
            sub->wake.expires_at(asio::steady_timer::time_point::max());
            // The wait's result is not used: a wake-up goes back to the loop head, which reads the
            // flags and the queue anew.
            co_await sub->wake.async_wait(use_tuple);
            continue;
        }
        // Everything queued goes out in one write: a burst of events costs one system call.
        batch.clear();
        for (const auto& line : sub->queue) batch += *line;
        // Cleared before the write, so that lines broadcast while it is under way collect for the
        // next batch.
        sub->queue.clear();
        auto [ec, n] = co_await asio::async_write(sub->socket, asio::buffer(batch), use_tuple);
        (void)n;
        if (ec) break;
    }
    shut(sub->socket);
    // Does nothing if broadcast or drop_subscribers has already taken it off the list.
    subscribers_.remove(sub);
    --serving_;
    notify_waiters();
}

void Server::broadcast(std::shared_ptr<const std::string> line) {
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        auto& sub = *it;
        if (sub->queue.size() >= kMaxQueued) {
            std::cerr << "korvex-fakejob: a subscriber fell " << kMaxQueued << " frames behind; dropped\n";
            sub->gone = true;
            sub->wake.cancel();
            it = subscribers_.erase(it);
            continue;
        }
        sub->queue.push_back(line);
        // A longer queue means the coroutine is writing or has already been woken; it will look at
        // the queue again without another signal.
        if (sub->queue.size() == 1) sub->wake.cancel();
        ++it;
    }
}

void Server::drop_subscribers() {
    for (auto& sub : subscribers_) {
        sub->closing = true;
        sub->wake.cancel();
    }
    subscribers_.clear();
}

Task<void> Server::close_subscribers(std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    drop_subscribers();
    while (serving_ > 0 && std::chrono::steady_clock::now() < deadline) {
        // The timer fires at the deadline or is cancelled earlier by notify_waiters. An early
        // wake-up may come from some other change, so the loop tests the count again.
        auto timer = std::make_shared<asio::steady_timer>(io_, deadline);
        waiters_.push_back(timer);
        co_await timer->async_wait(use_tuple);
    }
}

Task<void> Server::wait_for_subscribers(size_t n) {
    while (subscribers_.size() < n) {
        // There is no time limit here: with n at 0 the method returns at once, otherwise it
        // compares the count again after each wake-up.
        auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
        waiters_.push_back(timer);
        co_await timer->async_wait(use_tuple);
    }
}

void Server::notify_waiters() {
    // The list is moved out first, so a waiter that finds its condition unmet can add a new timer
    // without disturbing this loop.
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& t : waiters) t->cancel();
}

}  // namespace fakejob
