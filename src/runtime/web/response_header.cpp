/*
 * Produces the status line and header fields of an answer as one string. Ordinary answers are
 * written directly; those with fields that need merging or replacing, very long values or an
 * unusual status or version go through Beast's serializer. Both ways must give the same bytes, so
 * a change to one has to be matched in the other. The body length is passed in by the caller,
 * never taken from the answer's body.
 */
#include "runtime/web/response_header.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include <strings.h>

#include <string_view>

namespace runtime::web {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Returns a view into its argument, so the text behind it must outlive the result.
std::string_view trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

// Beast's serializer, for the answers the plain writer below does not cover.
std::string serialized_header(const Response& response, unsigned version, bool keep_alive, uint64_t length) {
    http::response<http::empty_body> res{static_cast<http::status>(response.status), version};
    // insert keeps repeated names, so two Set-Cookie fields both go out, where set would leave
    // only the last.
    for (const auto& [name, value] : response.headers) res.insert(name, clean_header_value(value));
    // Comes after the handler's own fields so that content_type replaces a Content-Type among
    // them; when it is empty, theirs stays.
    if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
    res.content_length(length);
    res.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer{res};
    // Makes the serializer hand out the header separately from the body, so the loop can stop once
    // the header is done.
    serializer.split(true);
    std::string text;
    beast::error_code ec;
    while (!serializer.is_header_done()) {
        size_t taken = 0;
        serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
            for (auto buffer : beast::buffers_range_ref(buffers)) {
                text.append(static_cast<const char*>(buffer.data()), buffer.size());
                taken += buffer.size();
            }
        });
        if (ec) throw beast::system_error(ec);
        // Tells the serializer how much was copied; without this it would offer the same bytes
        // again and the loop would not end.
        serializer.consume(taken);
    }
    return text;
}

}  // namespace

std::string response_header(const Response& response, unsigned version, bool keep_alive, uint64_t length) {
    // Written by hand (Beast builds a field list and a buffer sequence per answer) unless a field
    // the serializer would merge or replace is there, or the status or version has no plain form.
    bool plain = response.status >= 100 && response.status <= 999 && version >= 10 && version <= 99;
    for (const auto& field : response.headers) {
        const std::string& name = field.first;
        // Copied as they stand, these three could appear twice, since the writer below adds its
        // own.
        if (same_name(name, "Content-Type") || same_name(name, "Content-Length") || same_name(name, "Connection") ||
            field.second.size() > 4096) {
            plain = false;
        }
    }
    if (!plain) return serialized_header(response, version, keep_alive, length);

    const auto status = static_cast<unsigned>(response.status);
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string text;
    text.reserve(128);
    // Single digits are enough because of the range checks above: version 11 gives "1.1", and
    // status 404 gives 4, 40 % 10 = 0 and 4.
    const char line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                         static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + status / 100),
                         static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10), ' '};
    text.append(line, sizeof line);
    text.append(reason.data(), reason.size());
    text += "\r\n";
    for (const auto& [name, value] : response.headers) {
        text += name;
        text += ": ";
        // The cleaned value is a temporary that lives until the end of this statement, just long
        // enough for the trimmed view to be appended.
        text += trimmed(clean_header_value(value));
        text += "\r\n";
    }
    if (!response.content_type.empty()) {
        text += "Content-Type: ";
        text += trimmed(response.content_type);
        text += "\r\n";
    }
    text += "Content-Length: ";
    text += std::to_string(length);
    text += "\r\n";
    // Only a departure from the version's default is written: HTTP/1.0 closes unless told
    // otherwise, HTTP/1.1 stays open. A kept 1.1 connection therefore gets no Connection field.
    if (version < 11 && keep_alive) text += "Connection: keep-alive\r\n";
    if (version >= 11 && !keep_alive) text += "Connection: close\r\n";
    text += "\r\n";
    return text;
}

}  // namespace runtime::web
