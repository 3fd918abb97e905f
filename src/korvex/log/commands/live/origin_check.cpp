/*
 * Reduces URLs and Origin headers to one canonical spelling, so that deciding whether a page may
 * connect becomes plain string equality. origin_admitted passes the page's origin and the
 * request's host through origin_of and compares the results; an empty string means that no origin
 * could be read. Nothing is kept between calls.
 */
#include "korvex/log/commands/live/origin_check.hpp"

#include <algorithm>

namespace korvex::log::commands {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string origin_of(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) return {};
    const std::string scheme = lower(url.substr(0, sep));
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }))
        return {};
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, std::min(authority.size(), authority.find_first_of("/?#")));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return {};
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (rest.starts_with(':')) port = rest.substr(1);
        else if (!rest.empty()) return {};
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    std::string name = lower(host);
    while (name.size() > 1 && name.back() == '.') name.pop_back();
    const bool bracketed = name.starts_with('[');
    // An IPv6 address without brackets is refused here: "::1" was split at its last colon, which
    // leaves a colon in the name.
    if (name.empty() || (!bracketed && name.find_first_of(":[]") != std::string::npos)) return {};
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    std::string out = scheme + "://" + name;
    const bool default_port = port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443") ||
                              (scheme == "ws" && port == "80") || (scheme == "wss" && port == "443");
    if (!default_port) out += ":" + std::string(port);
    return out;
}

bool origin_admitted(std::string_view origin, std::string_view host_header, const std::vector<std::string>& allowed) {
    const std::string page = origin_of(origin);
    // Must come before the comparisons: a malformed host also gives an empty origin, and two empty
    // strings would match.
    if (page.empty()) return false;
    if (!host_header.empty()) {
        const std::string host(host_header);
        if (page == origin_of("http://" + host) || page == origin_of("https://" + host)) return true;
    }
    return std::find(allowed.begin(), allowed.end(), page) != allowed.end();
}

}  // namespace korvex::log::commands
