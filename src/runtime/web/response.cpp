#include "runtime/web/response.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace runtime::web {

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
    for (auto& [key, current] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
            current = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

Response Response::json(std::string json_text, int status, Fields headers) {
    return bytes(std::move(json_text), "application/json; charset=utf-8", status, std::move(headers));
}

Response Response::text(std::string text, int status, Fields headers) {
    return bytes(std::move(text), "text/plain; charset=utf-8", status, std::move(headers));
}

Response Response::bytes(std::string data, std::string content_type, int status, Fields headers) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.content_type = std::move(content_type);
    r.body = std::move(data);
    return r;
}

Response Response::file_at(std::string path, Fields headers) {
    Response r;
    r.headers = std::move(headers);
    r.content_type = guess_content_type(path);
    r.file = std::move(path);
    return r;
}

Response Response::redirect(std::string location, int status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", clean_header_value(location));
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Found";
    return r;
}

std::string guess_content_type(std::string_view file_name) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr std::array kTypes = {
        Type{"html", "text/html; charset=utf-8"}, Type{"htm", "text/html; charset=utf-8"},
        Type{"css", "text/css; charset=utf-8"},   Type{"js", "text/javascript; charset=utf-8"},
        Type{"mjs", "text/javascript; charset=utf-8"}, Type{"json", "application/json"},
        Type{"map", "application/json"},          Type{"txt", "text/plain; charset=utf-8"},
        Type{"log", "text/plain; charset=utf-8"}, Type{"xml", "text/xml; charset=utf-8"},
        Type{"csv", "text/csv; charset=utf-8"},   Type{"svg", "image/svg+xml"},
        Type{"png", "image/png"},                 Type{"jpg", "image/jpeg"},
        Type{"jpeg", "image/jpeg"},               Type{"gif", "image/gif"},
        Type{"ico", "image/vnd.microsoft.icon"},  Type{"webp", "image/webp"},
        Type{"woff", "font/woff"},                Type{"woff2", "font/woff2"},
        Type{"ttf", "font/ttf"},                  Type{"wasm", "application/wasm"},
        Type{"pdf", "application/pdf"},           Type{"zip", "application/zip"},
        Type{"gz", "application/gzip"},           Type{"tar", "application/x-tar"},
    };
    auto slash = file_name.find_last_of('/');
    auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    auto dot = base.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string ext(base.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& t : kTypes) {
        if (t.ext == ext) return std::string(t.type);
    }
    return "application/octet-stream";
}

std::string clean_header_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace runtime::web
