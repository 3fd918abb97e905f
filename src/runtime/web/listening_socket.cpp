/*
 * Opens an IPv4 TCP socket in the constructor, which goes through address reuse (if asked for),
 * name lookup, bind and listen in that order, and holds the descriptor until it is closed.
 */
#include "runtime/web/listening_socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace runtime::web {

namespace {

sockaddr_in resolve(const std::string& host) {
    // The empty host is every interface.
    if (host.empty()) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        return any;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast of the result to sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) throw OSError(text::format("[Errno {}] {}: '{}'", rc, ::gai_strerror(rc), host));
    // Only the first address found is used; it is copied out because the list is freed next.
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    return address;
}

}  // namespace

ListeningSocket::ListeningSocket(const std::string& host, int64_t port, bool reuse_address) {
    // Checked before the cast to 16 bits below, where 65536 would become 0 and quietly take a free
    // port.
    if (port < 0 || port > 65535) throw OSError(text::format("port must be 0-65535, not {}", port));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) raise_os_error("socket", errno);
    // The option affects how bind judges the address, so it has to be set first.
    if (reuse_address) {
        int on = 1;
        if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("setsockopt", errno);
    }
    sockaddr_in address = resolve(host);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail(text::format("bind {}:{}", host, port), errno);
    }
    if (::listen(fd_, SOMAXCONN) != 0) fail("listen", errno);
}

int64_t ListeningSocket::local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) raise_os_error("getsockname", errno);
    return ntohs(address.sin_port);
}

// The -1 makes a second call do nothing, as when the destructor follows an explicit close; the
// number may belong to another descriptor by then.
void ListeningSocket::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A constructor that throws never runs the destructor, so the descriptor is closed here. The error
// code comes in as a value because close() may change errno.
void ListeningSocket::fail(const std::string& what, int err) {
    close();
    raise_os_error(what, err);
}

}  // namespace runtime::web
