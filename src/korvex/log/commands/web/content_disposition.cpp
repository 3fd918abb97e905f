// Content-Disposition of a download.
#include "korvex/log/commands/web/content_disposition.hpp"

#include "runtime/text/utf8.hpp"
#include "runtime/web/response.hpp"

namespace korvex::log::commands {

namespace {

// RFC 8187's attr-chars: the characters a name holds as they are in either form. They are HTTP's
// token characters less '%' (browsers decode escapes in `filename`), '\'' and '*'. ASCII only,
// whatever the locale.
bool attr_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Every byte but an attr-char as %XX.
std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (attr_char(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

std::string content_disposition(std::string_view name) {
    const std::string clean = runtime::web::clean_header_value(name);
    bool plain = !clean.empty();
    for (unsigned char c : clean) plain = plain && attr_char(c);
    if (plain) return "attachment; filename=" + clean;
    std::string value = "attachment; filename=" + quoted(clean);
    // Bytes that are not UTF-8 cannot be declared as such, and an empty name has nothing to add.
    if (!clean.empty() && runtime::text::is_valid_utf8(clean)) value += "; filename*=UTF-8''" + percent_encoded(clean);
    return value;
}

}  // namespace korvex::log::commands
