// Content-Disposition of a download.
#include "korvex/log/commands/web/content_disposition.hpp"

#include <cctype>

#include "runtime/web/response.hpp"

namespace korvex::log::commands {

namespace {

bool token_char(unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string content_disposition(std::string_view name) {
    std::string clean = runtime::web::clean_header_value(name);
    bool plain = !clean.empty();
    for (unsigned char c : clean) plain = plain && token_char(c);
    if (plain) return "attachment; filename=" + clean;
    std::string quoted = "\"";
    for (char c : clean) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return "attachment; filename=" + quoted + "\"";
}

}  // namespace korvex::log::commands
