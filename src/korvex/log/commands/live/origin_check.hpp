#pragma once
// Which web pages may follow the job: a WebSocket is not bound by the browser's same-origin
// rules, so without a check any site the user visits could open "/liveview" and read the run's
// files. A page may connect when it comes from the origin the service was reached by, or from
// an origin the user named.
//
// Pure functions, any thread.
#include <string>
#include <string_view>
#include <vector>

namespace korvex::log::commands {

// The origin of a URL or an Origin header value, in one spelling: "scheme://host[:port]" in
// lower case, the scheme's default port and a trailing dot of the host left out
// ("HTTP://Portal.Example.:80/x" -> "http://portal.example"). Empty when it is none (no scheme
// or no host, "null").
std::string origin_of(std::string_view url);

// Whether a page of `origin` may connect on a request that came by `host_header`: the page's
// origin is the service's own (same host and port, http or https), or one of `allowed`
// (normalised by origin_of).
bool origin_admitted(std::string_view origin, std::string_view host_header, const std::vector<std::string>& allowed);

}  // namespace korvex::log::commands
