#pragma once
// Serving an Application on a loopback port from a test, and a small blocking HTTP client.
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/web/application.hpp"

namespace support {

// Binds 127.0.0.1 on a free port and runs `app.serve` on a thread of its own; the destructor
// asks it to stop and joins. The test thread must not touch the event loop meanwhile.
class ServedApp {
public:
    explicit ServedApp(runtime::web::Application& app);
    ~ServedApp();
    ServedApp(const ServedApp&) = delete;
    ServedApp& operator=(const ServedApp&) = delete;

    int port() const { return port_; }
    // Waits for `serve` to return (after a signal or request_stop).
    void join();

private:
    runtime::web::Application& app_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

struct HttpReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& lower_name) const;
    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

// One request on a fresh connection. `target` is sent exactly as given (no normalisation, so
// "/a/../b" reaches the server as such).
// `headers` are sent after the request line; "Host: 127.0.0.1" unless they hold a Host.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});
inline HttpReply http_get(int port, const std::string& target) { return http_request(port, "GET", target); }

// Sends `raw` bytes and returns what the server wrote until it closed the connection (or
// `timeout_ms` passed without data).
std::string http_exchange_raw(int port, const std::string& raw, int timeout_ms = 30000);

}  // namespace support
