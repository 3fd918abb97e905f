#pragma once
// The Content-Disposition value of a download, built from a file name that comes from data.
// Pure function; callable from any thread.
#include <string>
#include <string_view>

namespace korvex::log::commands {

// "attachment; filename=<name>" for `name` cleaned of control characters. A name that is not a
// plain token is quoted there, and also given as `filename*=UTF-8''<percent-encoded name>`
// (RFC 8187) when it is UTF-8: browsers take that form first and save the name as it is, where
// they would percent-decode `filename`. A file name can never end the header or add parameters.
std::string content_disposition(std::string_view name);

}  // namespace korvex::log::commands
