#pragma once
// `{}`-style text formatting as the runtime's str.format does it for positional fields:
// each `{}` takes the next argument's text form; `{{` and `}}` are literal braces.
// GCC 12 has no <format>; this covers what messages and log lines need.
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/value/value.hpp"

namespace runtime::text {

// Appends the decimal text of `v` without building a temporary string.
inline void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

namespace detail {
inline void append_one(std::string& out, std::string_view s) { out.append(s); }
inline void append_one(std::string& out, const std::string& s) { out.append(s); }
inline void append_one(std::string& out, const char* s) { out.append(s ? s : "None"); }
inline void append_one(std::string& out, char c) { out.push_back(c); }
inline void append_one(std::string& out, bool b) { out.append(b ? "True" : "False"); }
template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
void append_one(std::string& out, I i) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
    (void)ec;
    out.append(buf, end);
}
inline void append_one(std::string& out, double d) { out.append(str(Value(d))); }
inline void append_one(std::string& out, const Value& v) { out.append(str(v)); }

inline void append_literal(std::string& out, std::string_view piece) {
    for (size_t i = 0; i < piece.size(); ++i) {
        out.push_back(piece[i]);
        if ((piece[i] == '{' || piece[i] == '}') && i + 1 < piece.size() && piece[i + 1] == piece[i]) ++i;
    }
}

// Finds the next "{}" that is not part of "{{"; returns npos when none.
inline size_t next_field(std::string_view pattern, size_t from) {
    for (size_t i = from; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '{') {
            if (pattern[i + 1] == '{') { ++i; continue; }
            if (pattern[i + 1] == '}') return i;
        }
    }
    return std::string_view::npos;
}
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    size_t pos = 0;
    auto one = [&](const auto& arg) {
        size_t field = detail::next_field(pattern, pos);
        if (field == std::string_view::npos) return;
        detail::append_literal(out, pattern.substr(pos, field - pos));
        detail::append_one(out, arg);
        pos = field + 2;
    };
    (one(args), ...);
    detail::append_literal(out, pattern.substr(pos));
    return out;
}

}  // namespace runtime::text
