// The host name shown in the URL and the local address reported to the portal.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "korvex/log/commands/cli/logs.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::logs {

namespace {

struct AddrInfoDelete {
    void operator()(addrinfo* info) const noexcept { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDelete>;

AddrInfoPtr lookup(const std::string& name, int family, int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return nullptr;
    return AddrInfoPtr(found);
}

// The fully qualified name of `host`: its canonical name, or the reverse name of its address when
// the canonical one has no domain; `host` itself when neither is known.
std::string fully_qualified(const std::string& host) {
    AddrInfoPtr info = lookup(host, AF_UNSPEC, AI_CANONNAME);
    if (!info) return host;
    std::string name = info->ai_canonname ? info->ai_canonname : host;
    if (name.find('.') == std::string::npos) {
        char reverse[NI_MAXHOST];
        if (getnameinfo(info->ai_addr, info->ai_addrlen, reverse, sizeof reverse, nullptr, 0, NI_NAMEREQD) == 0 &&
            std::string_view(reverse).find('.') != std::string_view::npos) {
            name = reverse;
        }
    }
    return name;
}

std::string local_host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace

std::string ViewSubcommand::_guess_hostname(const std::string& host) {
    if (std::find(LOCALHOST_NAMES.begin(), LOCALHOST_NAMES.end(), host) != LOCALHOST_NAMES.end()) return host;
    // The empty host (every interface) is shown as this machine's own name.
    std::string name = fully_qualified(host.empty() ? local_host_name() : host);
    // Only a name that resolves to an IPv4 address is worth showing.
    if (!lookup(name, AF_INET, 0)) return host;
    return name;
}

std::string ViewSubcommand::_guess_ip() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) runtime::raise_os_error("socket", errno);
    // Connecting a datagram socket sends nothing: it only makes the system pick the route, and
    // with it the local address. Any routable address will do; this one is reserved for examples.
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(1);
    inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
    std::string address = "127.0.0.1";
    sockaddr_in local{};
    socklen_t size = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) {
        address = text;
    }
    close(fd);
    return address;
}

}  // namespace korvex::log::commands::logs
