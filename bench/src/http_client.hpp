#pragma once
// The HTTP/1.1 client of the benchmarks that time the viewer's answers: GETs over one kept-alive
// connection, each body read whole into a buffer kept across requests, so that the figures are
// the server's and not the client's (a Python client spends ~100 ms just reading a 58 MB answer).
// Blocking sockets with receive and send timeouts. Header only: every bench/src/*.cpp is a
// program. Any bad status, closed connection or timeout raises std::runtime_error.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench::http_client {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& message) { throw std::runtime_error(message); }

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The figure below which `q` percent of `times` lie.
inline double percentile(std::vector<double> times, size_t q) {
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, times.size() * q / 100)];
}

struct Url {
    std::string host;
    std::string port;
    std::string path;  // with its query; "/" when the url has none
};

inline Url parse_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) fail("not an http:// url: " + std::string(url));
    url.remove_prefix(scheme.size());
    const size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    Url out;
    out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) fail("the url has no port: " + std::string(url));
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
    if (out.host.starts_with('[') && out.host.ends_with(']')) out.host = out.host.substr(1, out.host.size() - 2);
    return out;
}

// A body buffer that only grows: reserving a 58 MB body again costs nothing, and nothing is
// zero-filled (std::string::resize would write every byte before the socket does).
class Body {
public:
    void clear() { size_ = 0; }
    // Room for `n` more bytes: exactly what a Content-Length asks the first time, doubling for chunks.
    void make_room(size_t n) {
        if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ * 2));
    }
    void reserve(size_t n) {
        if (n <= capacity_) return;
        std::unique_ptr<char[]> bigger(new char[n]);
        if (size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = n;
    }
    char* end() { return data_.get() + size_; }
    void grow(size_t n) { size_ += n; }
    void append(std::string_view bytes) {
        make_room(bytes.size());
        std::memcpy(end(), bytes.data(), bytes.size());
        size_ += bytes.size();
    }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

inline bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// One kept-alive connection to one server. Blocking sockets with receive and send timeouts.
class Client {
public:
    // `timeout_seconds`: how long a send or a read may make no progress.
    explicit Client(Url url, int timeout_seconds = 120) : url_(std::move(url)), timeout_seconds_(timeout_seconds) {}
    ~Client() { disconnect(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Url& url() const { return url_; }

    // GETs `path`; the body is in body() until the next get. Fails on any status but `expected`.
    void get(const std::string& path, int expected = 200) {
        if (fd_ < 0) connect();
        path_ = &path;
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + url_.host + ":" + url_.port +
                                    "\r\nAccept-Encoding: identity\r\n\r\n";
        send_all(request);
        read_answer(expected);
    }

    std::string_view body() const { return body_.view(); }

private:
    void connect() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (int rc = ::getaddrinfo(url_.host.c_str(), url_.port.c_str(), &hints, &found); rc != 0) {
            fail(url_.host + ":" + url_.port + ": " + ::gai_strerror(rc));
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
        for (addrinfo* ai = found; ai; ai = ai->ai_next) {
            int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                fd_ = fd;
                break;
            }
            ::close(fd);
        }
        if (fd_ < 0) fail(url_.host + ":" + url_.port + ": cannot connect: " + std::strerror(errno));
        timeval timeout{timeout_seconds_, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pending_.clear();
        pending_at_ = 0;
    }

    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    [[noreturn]] void fail_here(const std::string& why) const { fail(*path_ + ": " + why); }

    void check_io(ssize_t n, const char* what) const {
        if (n > 0) return;
        if (n == 0) fail_here("the server closed the connection while " + std::string(what));
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            fail_here("no progress within " + std::to_string(timeout_seconds_) + " s while " + what);
        }
        fail_here(std::string(what) + ": " + std::strerror(errno));
    }

    void send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            check_io(n, "sending the request");
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Reads more bytes after the unparsed ones in `pending_`.
    void fill(const char* what) {
        if (pending_at_ > 0) {
            pending_.erase(0, pending_at_);
            pending_at_ = 0;
        }
        const size_t old = pending_.size();
        pending_.resize(old + 64 * 1024);
        ssize_t n;
        do {
            n = ::recv(fd_, pending_.data() + old, 64 * 1024, 0);
        } while (n < 0 && errno == EINTR);
        pending_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        check_io(n, what);
    }

    std::string_view unparsed() const { return std::string_view(pending_).substr(pending_at_); }

    // One line (without CRLF) from the stream, for chunk sizes and trailers.
    std::string line() {
        for (;;) {
            const size_t end = unparsed().find("\r\n");
            if (end != std::string_view::npos) {
                std::string out(unparsed().substr(0, end));
                pending_at_ += end + 2;
                return out;
            }
            fill("reading a chunk size");
        }
    }

    // Appends exactly `n` body bytes: first those already read, then straight from the socket.
    void read_body(size_t n) {
        body_.make_room(n);
        const size_t buffered = std::min(n, unparsed().size());
        body_.append(unparsed().substr(0, buffered));
        pending_at_ += buffered;
        n -= buffered;
        while (n > 0) {
            ssize_t got = ::recv(fd_, body_.end(), n, 0);
            if (got < 0 && errno == EINTR) continue;
            check_io(got, "reading the body");
            body_.grow(static_cast<size_t>(got));
            n -= static_cast<size_t>(got);
        }
    }

    void read_answer(int expected) {
        size_t header_end;
        while ((header_end = unparsed().find("\r\n\r\n")) == std::string_view::npos) {
            if (unparsed().size() > 64 * 1024) fail_here("the answer's header is over 64 KiB");
            fill("reading the answer's header");
        }
        const std::string header(unparsed().substr(0, header_end));
        pending_at_ += header_end + 4;

        const size_t status_end = header.find("\r\n");
        const std::string status_line = header.substr(0, status_end);
        int status = 0;
        if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 ||
            std::sscanf(status_line.c_str() + 9, "%3d", &status) != 1) {
            fail_here("not an HTTP/1.x answer: " + status_line);
        }
        long long length = -1;
        bool chunked = false;
        bool close_after = status_line.starts_with("HTTP/1.0");
        for (size_t at = status_end; at < header.size();) {
            const size_t start = at + 2;
            size_t end = header.find("\r\n", start);
            if (end == std::string::npos) end = header.size();
            const std::string_view field = std::string_view(header).substr(start, end - start);
            at = end;
            const size_t colon = field.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view name = field.substr(0, colon);
            std::string_view value = field.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            if (iequals(name, "Content-Length")) {
                length = std::strtoll(std::string(value).c_str(), nullptr, 10);
            } else if (iequals(name, "Transfer-Encoding")) {
                chunked = value.find("chunked") != std::string_view::npos;
            } else if (iequals(name, "Connection")) {
                if (iequals(value, "close")) close_after = true;
                if (iequals(value, "keep-alive")) close_after = false;
            }
        }

        body_.clear();
        if (chunked) {
            for (;;) {
                const std::string size_line = line();
                char* end = nullptr;
                const unsigned long long size = std::strtoull(size_line.c_str(), &end, 16);
                if (end == size_line.c_str()) fail_here("bad chunk size line: " + size_line);
                if (size == 0) break;
                read_body(static_cast<size_t>(size));
                if (!line().empty()) fail_here("a chunk does not end with CRLF");
            }
            while (!line().empty()) continue;  // trailers
        } else if (length >= 0) {
            read_body(static_cast<size_t>(length));
        } else {
            fail_here("the answer has neither Content-Length nor chunked encoding");
        }
        if (status != expected) {
            fail_here(std::to_string(status) + " " + std::string(body().substr(0, 200)));
        }
        if (close_after) disconnect();
    }

    Url url_;
    int timeout_seconds_;
    int fd_ = -1;
    const std::string* path_ = nullptr;
    std::string pending_;
    size_t pending_at_ = 0;
    Body body_;
};

// Runs `work(client, c)` for c in [0, connections) at once, each on a thread with a Client of its
// own to `url`; once all have ended, the first failure is raised again. `work` sees `failed()`
// turn true when another connection has failed, to end early.
class Connections {
public:
    explicit Connections(Url url, int timeout_seconds = 120)
        : url_(std::move(url)), timeout_seconds_(timeout_seconds) {}

    template <class Work>
    void run(int connections, const Work& work) {
        std::vector<std::thread> threads;
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&, c] {
                try {
                    Client client(url_, timeout_seconds_);
                    work(client, c);
                } catch (const std::exception& e) {
                    if (!failed_.exchange(true)) failure_ = e.what();
                }
            });
        }
        for (auto& t : threads) t.join();
        if (failed_) fail(failure_);
    }

    bool failed() const { return failed_.load(); }

private:
    Url url_;
    int timeout_seconds_;
    std::atomic<bool> failed_{false};
    std::string failure_;
};

}  // namespace bench::http_client
