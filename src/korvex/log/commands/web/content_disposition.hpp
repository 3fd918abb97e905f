#pragma once
// The Content-Disposition value of a download, built from a file name that comes from data.
// Pure function; callable from any thread.
#include <string>
#include <string_view>

namespace korvex::log::commands {

// "attachment; filename=<name>" for `name` cleaned of control characters, quoted when it is not a
// plain token, so a file name can never end the header or add parameters.
std::string content_disposition(std::string_view name);

}  // namespace korvex::log::commands
