#pragma once
// A Unix socket bound at a path: a reporter to connect to when it listens, else a file that is
// there but is no regular file, and that open(2) never opens (ENXIO). The socket closes with its
// descriptor; its file stays until removed.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/fs/unique_fd.hpp"

namespace support {

// Bound at `path`, and listening with that backlog when `backlog` is above 0. Throws when it cannot.
inline runtime::fs::UniqueFd unix_socket_at(const std::string& path, int backlog = 0) {
    runtime::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path) throw std::runtime_error("cannot make a socket at " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (backlog > 0 && ::listen(fd.get(), backlog) != 0)) {
        throw std::runtime_error("cannot bind a socket at " + path);
    }
    return fd;
}

}  // namespace support
