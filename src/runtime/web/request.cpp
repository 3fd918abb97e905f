#include "runtime/web/request.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <strings.h>

#include "runtime/error.hpp"
#include "runtime/web/http_error.hpp"

namespace runtime::web {

Request::Request(std::string method, std::string_view target, Fields headers)
    : method_(std::move(method)), target_(target), headers_(std::move(headers)) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) throw HttpError(400);
    const boost::urls::url_view& url = *parsed;
    path_ = url.path();  // decoded
    if (path_.find('\0') != std::string::npos) throw HttpError(400);
    boost::urls::encoding_opts form;
    form.space_as_plus = true;
    for (auto param : url.encoded_params()) {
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
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return std::nullopt;
}

const std::string& Request::match_info(std::string_view name) const {
    for (const auto& [key, value] : match_info_) {
        if (key == name) return value;
    }
    throw KeyError("'" + std::string(name) + "'");
}

void Request::set_route(std::string name, Fields match_info) {
    route_name_ = std::move(name);
    match_info_ = std::move(match_info);
}

}  // namespace runtime::web
