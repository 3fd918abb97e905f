#include "korvex/log/commands/archive/unread_reason.hpp"

#include <algorithm>
#include <cctype>

namespace korvex::log::commands {

std::string reason_in_archive_terms(std::string_view reason, const std::filesystem::path& dir) {
    std::string prefix = dir.string();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty() || prefix == "/") return std::string(reason);
    prefix += '/';
    std::string out;
    size_t at = 0;
    for (size_t found; (found = reason.find(prefix, at)) != std::string_view::npos;) {
        out.append(reason.substr(at, found - at));
        at = found + prefix.size();
        // The member runs to the next colon or quote; a line number between two colons after it
        // is the place a parser stopped at.
        const size_t end = std::min(reason.find_first_of(":'\"", at), reason.size());
        out.append(reason.substr(at, end - at));
        at = end;
        if (at < reason.size() && reason[at] == ':') {
            size_t digits = at + 1;
            while (digits < reason.size() && std::isdigit(static_cast<unsigned char>(reason[digits]))) ++digits;
            if (digits > at + 1 && digits < reason.size() && reason[digits] == ':') {
                out.append(", line ").append(reason.substr(at + 1, digits - at - 1));
                at = digits;
            }
        }
    }
    out.append(reason.substr(at));
    return out;
}

}  // namespace korvex::log::commands
