#pragma once
// A loopback HTTP server for one request: it records the raw request (head and body) and
// answers with a fixed status. For testing clients (the portal call-back) without a network.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace support {

class CaptureServer {
public:
    // `extra_headers`: whole header lines, each ending in "\r\n" (a Location for a redirect).
    explicit CaptureServer(int status = 200, std::string extra_headers = {});
    ~CaptureServer();
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    int port() const noexcept { return port_; }
    // Waits for the one request to be answered and returns it ("" when none came in 10 s).
    std::string request();
    // Whether a client has connected so far (does not wait).
    bool contacted();

private:
    void serve_one();

    int status_;
    std::string extra_headers_;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

// A peer on a loopback port that takes one connection, calls `on_connection` and never
// answers; the connection stays open until the server is destroyed.
class MuteServer {
public:
    explicit MuteServer(std::function<void()> on_connection = {});
    ~MuteServer();
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;

    int port() const noexcept { return port_; }
    // Whether a client has connected so far (does not wait).
    bool contacted() const noexcept { return accepted_; }

private:
    std::function<void()> on_connection_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

// A loopback port on which nothing listens (bound, then closed).
int refused_port();

}  // namespace support
