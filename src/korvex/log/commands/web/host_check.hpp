#pragma once
// Which `Host` header values name this service: the defence against DNS rebinding, where a
// hostile page's own name is made to resolve to this machine so that its scripts read the API
// as if it were their own site. The name the browser used is in `Host`; only names this service
// is known as are answered.
//
// Pure functions, any thread.
#include <set>
#include <string>
#include <string_view>

namespace korvex::log::commands {

// The host part of a `Host` value or of a URL's authority ("Name.Example.:8080" ->
// "name.example"; "[::1]:80" -> "::1"; "http://h:1/x" -> "h"): lower case, no port, no
// trailing dot. Empty when there is none.
std::string host_name_of(std::string_view host_or_url);

// Whether `host_header` may be answered: IP literals always (a page can only be served from an
// address by whoever listens there, so no other site can stand behind one), "localhost" and
// names below it, and the names in `known` (as host_name_of gives them). A request without a
// Host header (HTTP/1.0 tools) passes: browsers always send one.
bool host_allowed(std::string_view host_header, const std::set<std::string>& known);

}  // namespace korvex::log::commands
