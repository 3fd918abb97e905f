#pragma once
// A Unix socket bound at a path: a file that is there but is no regular file, and that open(2)
// never opens (ENXIO). The socket is closed with the object; its file stays until removed.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/fs/unique_fd.hpp"

namespace support {

class SocketFile {
public:
    explicit SocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!fd_ || path.size() >= sizeof address.sun_path) throw std::runtime_error("cannot make a socket at " + path);
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind a socket at " + path);
        }
    }

private:
    runtime::fs::UniqueFd fd_;
};

}  // namespace support
