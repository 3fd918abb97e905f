#pragma once
// One HTTP request as handlers see it: plain values, no Beast types.
//
// Copyable and cheap enough to pass by value into coroutines. The path and every query name and
// value are percent-decoded; route parameters (`match_info`) come from the decoded path.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime::web {

using Fields = std::vector<std::pair<std::string, std::string>>;

class Request {
public:
    Request() = default;
    // Parses `target` (origin form, "/a/b?x=1"). Raises HttpError(400) for a target that is not
    // a valid origin form or whose path decodes to text holding a NUL byte.
    Request(std::string method, std::string_view target, Fields headers = {});

    const std::string& method() const noexcept { return method_; }
    const std::string& target() const noexcept { return target_; }
    // Decoded path ("/a b" for "/a%20b").
    const std::string& path() const noexcept { return path_; }
    // Decoded query in request order; "+" counts as a blank, as in form encoding.
    const Fields& query() const noexcept { return query_; }
    // First value of query parameter `name`, or nothing when absent.
    std::optional<std::string> query_param(std::string_view name) const;
    // First value of header `name` (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    const Fields& headers() const noexcept { return headers_; }

    // Route parameter `name`; raises KeyError when the matched route has none of that name.
    const std::string& match_info(std::string_view name) const;
    const Fields& match_infos() const noexcept { return match_info_; }
    // Name of the route that matched ("" before routing or for unnamed routes).
    const std::string& route_name() const noexcept { return route_name_; }

    // Set by the router.
    void set_route(std::string name, Fields match_info);

private:
    std::string method_;
    std::string target_;
    std::string path_;
    Fields query_;
    Fields headers_;
    Fields match_info_;
    std::string route_name_;
};

}  // namespace runtime::web
