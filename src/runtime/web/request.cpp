/*
 * Splits a request target into a decoded path and query, and answers lookups on the result. The
 * constructor first tries a quick split that needs no decoding and falls back to the Boost.URL
 * parser for everything else, so both ways must give the same values for the same target. Lookups
 * scan the fields in order and return the first match; route parameters stay empty until set_route
 * stores them.
 */
#include "runtime/web/request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <strings.h>

#include "runtime/error.hpp"
#include "runtime/web/http_error.hpp"

namespace runtime::web {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// A target of plain characters only ("/a/b-1.x?k=v&n=2": nothing to decode, no empty or
// odd parameter) taken apart by hand, as the URL parser would; false for anything else.
bool split_plain_target(std::string_view target, std::string& path, Fields& query) {
    if (target.empty() || target.front() != '/') return false;
    const size_t mark = target.find('?');
    const std::string_view path_part = target.substr(0, mark);
    for (unsigned char c : path_part) {
        if (!unreserved(c) && c != '/') return false;
    }
    // Collected locally so that a target refused halfway leaves the caller's path and query
    // untouched for the parser.
    Fields params;
    if (mark != std::string_view::npos) {
        std::string_view rest = target.substr(mark + 1);
        if (rest.empty()) return false;
        for (;;) {
            const size_t amp = rest.find('&');
            const std::string_view param = rest.substr(0, amp);
            const size_t eq = param.find('=');
            // "a=1&&b=2" and "=v" go to the parser, which settles what empty parameters and names
            // mean.
            if (param.empty() || eq == 0) return false;
            for (size_t k = 0; k < param.size(); ++k) {
                // Only the first "=" may pass: "k=v" splits here, while "k=v=w" is left to the
                // parser. "%" and "+" are refused as well, since both need decoding.
                if (!unreserved(static_cast<unsigned char>(param[k])) && k != eq) return false;
            }
            if (eq == std::string_view::npos) params.emplace_back(std::string(param), std::string());
            else params.emplace_back(std::string(param.substr(0, eq)), std::string(param.substr(eq + 1)));
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    path.assign(path_part);
    query = std::move(params);
    return true;
}

}  // namespace

Request::Request(std::string method, std::string_view target, Fields headers)
    : method_(std::move(method)), target_(target), headers_(std::move(headers)) {
    if (split_plain_target(target, path_, query_)) return;
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) throw HttpError(400);
    const boost::urls::url_view& url = *parsed;
    path_ = url.path();  // decoded
    // An escape such as "%00" passes the parser but would cut the path short wherever it is used
    // as a C string.
    if (path_.find('\0') != std::string::npos) throw HttpError(400);
    boost::urls::encoding_opts form;
    // Applies to the query only: "+" in the path, decoded above, stays a plus sign.
    form.space_as_plus = true;
    for (auto param : url.encoded_params()) {
        // "?x" and "?x=" both give an empty value, as in the quick split.
        query_.emplace_back(param.key.decode(form), param.has_value ? param.value.decode(form) : std::string());
    }
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    for (const auto& [key, value] : query_) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        // Equal sizes are required first, so "Accept" does not match "Accept-Encoding" and the
        // comparison stays inside both texts.
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

// The reference points into this request's own fields, so it ends with the request or with the
// next set_route.
const std::string& Request::match_info(std::string_view name) const {
    for (const auto& [key, value] : match_info_) {
        if (key == name) return value;
    }
    throw KeyError("'" + std::string(name) + "'");
}

// Replaces the earlier parameters as a whole; nothing is merged.
void Request::set_route(std::string name, Fields match_info) {
    route_name_ = std::move(name);
    match_info_ = std::move(match_info);
}

}  // namespace runtime::web
