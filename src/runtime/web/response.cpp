/*
 * Builds answers as plain values for the server to write later. The in-memory factories go through
 * bytes(), which fills status, headers, content type and body; the shared JSON forms then attach
 * their buffer to an answer whose own body is empty. File answers only record the path here,
 * without opening it.
 */
#include "runtime/web/response.hpp"

#include "runtime/fs/mime_types.hpp"

#include <strings.h>


namespace runtime::web {

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
    for (auto& [key, current] : headers) {
        // Replaces the value of the first match and keeps that field's place and spelling. Further
        // fields of the same name stay as they are.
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

// Only the pointer is stored, so many answers can share one text, which lives at least as long as
// the last of them.
Response Response::json(std::shared_ptr<const std::string> json_text, int status, Fields headers) {
    Response r = bytes({}, "application/json; charset=utf-8", status, std::move(headers));
    r.shared_body = std::move(json_text);
    return r;
}

// The pieces are not joined, so the length of the body is the sum of their sizes.
Response Response::json(std::shared_ptr<const std::vector<std::string>> json_pieces, int status, Fields headers) {
    Response r = bytes({}, "application/json; charset=utf-8", status, std::move(headers));
    r.shared_pieces = std::move(json_pieces);
    return r;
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
    // Has to come before the next line, which moves the path away.
    r.content_type = guess_content_type(path);
    r.file = std::move(path);
    return r;
}

Response Response::redirect(std::string location, int status) {
    Response r;
    r.status = status;
    // A location may hold text taken from a request; without the cleaning, a line break in it
    // would start a new header field.
    r.headers.emplace_back("Location", clean_header_value(location));
    r.content_type = "text/plain; charset=utf-8";
    r.body = "Found";
    return r;
}

std::string guess_content_type(std::string_view file_name) {
    return fs::guess_type(file_name).value_or("application/octet-stream");
}

std::string clean_header_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, are kept; as negative chars
    // they would fail the test below. "a\r\nb" becomes "ab", and tabs are dropped too.
    for (unsigned char c : value) {
        if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace runtime::web
