#pragma once
// A listening TCP socket for Application::serve: IPv4 only, bound and listening when built, so
// a client that connects early waits in the backlog. Closed when destroyed.
#include <cstdint>
#include <string>

namespace runtime::web {

class ListeningSocket {
public:
    // `host` is a name or address; empty is every interface. Port 0 takes a free one.
    // `reuse_address` sets SO_REUSEADDR. Failures raise OSError (a port outside 0-65535 too).
    ListeningSocket(const std::string& host, int64_t port, bool reuse_address);
    ~ListeningSocket() { close(); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    int fd() const noexcept { return fd_; }
    // The port it is bound to (the one taken for port 0).
    int64_t local_port() const;
    void close() noexcept;

private:
    [[noreturn]] void fail(const std::string& what, int err);

    int fd_ = -1;
};

}  // namespace runtime::web
