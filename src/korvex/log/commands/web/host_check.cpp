/*
 * Reduces a Host value or a URL to its bare name, then judges that name. host_allowed runs the
 * header through host_name_of first because inet_pton accepts neither a port nor brackets, and
 * because the lookup in `known` is exact, so its entries must be in the same form.
 */
#include "korvex/log/commands/web/host_check.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace korvex::log::commands {

std::string host_name_of(std::string_view text) {
    if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
        text.remove_prefix(scheme + 3);
        text = text.substr(0, text.find_first_of("/?#"));
        if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    }
    std::string_view host;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        host = close == std::string_view::npos ? text.substr(1) : text.substr(1, close - 1);
    } else {
        // One colon separates a port; more than one is an IPv6 literal written without brackets.
        auto colon = text.find(':');
        host = colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos
                   ? text.substr(0, colon)
                   : text;
    }
    while (host.ends_with('.')) host.remove_suffix(1);
    std::string out;
    out.reserve(host.size());
    for (unsigned char c : host) out.push_back(static_cast<char>(std::tolower(c)));
    return out;
}

bool host_allowed(std::string_view host_header, const std::set<std::string>& known) {
    if (host_header.empty()) return true;
    const std::string name = host_name_of(host_header);
    // A header of ":80" leaves no name and is refused, unlike an empty header.
    if (name.empty()) return false;
    unsigned char address[16];
    if (::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1) {
        return true;
    }
    // The leading dot keeps "notlocalhost" out.
    if (name == "localhost" || name.ends_with(".localhost")) return true;
    return known.count(name) > 0;
}

}  // namespace korvex::log::commands
