/*
 * Runs an application on a loopback socket with a thread of its own, and talks to it through plain
 * blocking sockets. The constructor binds and listens before the thread starts, so a client can
 * connect as soon as the object exists, even if `serve` has not begun. On the client side the
 * request text is built first, sent on a fresh connection, and answered by the bytes read until
 * the peer closes; these are then cut into status, headers and body.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace support {

namespace {

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

void send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // A send may take part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
        // closed peer into an error return; without it SIGPIPE could end the test process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<size_t>(n);
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

ServedApp::ServedApp(runtime::web::Application& app) : app_(app) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) {
        throw std::runtime_error("bind/listen failed");
    }
    // The port was left at 0, so the kernel picked one at bind, and it has to be read back here.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { app_.serve(fd_); });
}

void ServedApp::join() {
    if (thread_.joinable()) thread_.join();
}

ServedApp::~ServedApp() {
    // After join() there is nothing left to stop. The socket is closed after the thread has ended,
    // because `serve` works on it until then.
    if (thread_.joinable()) {
        app_.request_stop();
        thread_.join();
    }
    ::close(fd_);
}

std::string HttpReply::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    // A missing header and an empty one both give an empty string; has_header tells them apart.
    return it == headers.end() ? std::string() : it->second;
}

std::string http_exchange_raw(int port, const std::string& raw, int timeout_ms) {
    int fd = connect_loopback(port);
    send_all(fd, raw);
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts again with each wait, so it limits silence and not the whole
        // exchange. What has arrived by then is still returned.
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& [name, value] : headers) {
        host = host || lower(name) == "host";
        request += name + ": " + value + "\r\n";
    }
    if (!host) request += "Host: 127.0.0.1\r\n";
    // The body's length is not parsed: "Connection: close" makes the end of the connection the end
    // of the body.
    std::string raw = http_exchange_raw(port, request + "Connection: close\r\n\r\n", 30000);
    HttpReply reply;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no HTTP answer: " + raw);
    std::string head = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
    // 404.
    reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
    while (line_end != std::string::npos) {
        size_t next = head.find("\r\n", line_end + 2);
        // `line_end` stands at the CRLF before this header. With 15 and `next` at 34, the line is
        // the 17 characters from 17.
        std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers.emplace(lower(line.substr(0, colon)), value);
        }
        line_end = next;
    }
    return reply;
}

}  // namespace support
