/*
 * Runs small loopback TCP servers for client tests, each taking a single connection on a thread of
 * its own. The constructor binds and listens before it starts that thread, so a client may connect
 * as soon as the object exists. One server reads a request and answers it; the other accepts and
 * stays silent. Joining the thread is what makes the stored request readable without a lock.
 */
#include "support/capture_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

namespace {

int bind_loopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Port 0, left by the zeroed address, lets the kernel pick a free port; getsockname then
    // overwrites the address with the one chosen.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Reads until the head is complete and Content-Length bytes of body have come (or 10 s pass).
std::string read_request(int fd) {
    std::string data;
    char buffer[4096];
    while (true) {
        size_t head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t length = 0;
            if (size_t at = data.find("Content-Length: "); at != std::string::npos && at < head_end) {
                length = std::stoul(data.substr(at + 16));
            }
            // The 4 is the blank line's "\r\n\r\n": with head_end 50 and a length of 5, the
            // request is complete at 59 bytes.
            if (data.size() >= head_end + 4 + length) return data;
        }
        pollfd ready{fd, POLLIN, 0};
        // The 10 s start anew at each wait; on a timeout, whatever has arrived is returned.
        if (::poll(&ready, 1, 10'000) <= 0) return data;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

CaptureServer::CaptureServer(int status, std::string extra_headers)
    : status_(status), extra_headers_(std::move(extra_headers)) {
    fd_ = bind_loopback(&port_);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve_one(); });
}

CaptureServer::~CaptureServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes a thread still waiting for a client, and closing only after
    // the join keeps the descriptor valid while the thread uses it.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void CaptureServer::serve_one() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) return;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    accepted_ = true;
    request_ = read_request(client);
    std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Answer\r\n" + extra_headers_ +
                         "Content-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(client, answer.data(), answer.size());
    ::close(client);
}

std::string CaptureServer::request() {
    // A second call finds the thread already joined and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
}

bool CaptureServer::contacted() {
    pollfd ready{fd_, POLLIN, 0};
    // A connection still queued, not yet accepted, counts too.
    return accepted_ || ::poll(&ready, 1, 0) > 0;
}

MuteServer::MuteServer(std::function<void()> on_connection) : on_connection_(std::move(on_connection)) {
    fd_ = bind_loopback(&port_);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 30'000) <= 0) return;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        accepted_ = true;
        // Runs on the server's thread, after contacted() has turned true.
        if (on_connection_) on_connection_();
        // Held, unanswered, until the destructor shuts the listening socket.
        ::poll(&ready, 1, -1);
        ::close(client);
    });
}

MuteServer::~MuteServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

int refused_port() {
    int port = 0;
    int fd = bind_loopback(&port);
    ::close(fd);
    return port;
}

}  // namespace support
