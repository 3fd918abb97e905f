#pragma once
// The JSON text of an answer, byte for byte what runtime::json::dumps writes with its default
// options, with the texts of a flat answer (a log page's content: tens of KB on every page
// request) escaped a block at a time straight into the answer's buffer.
#include <string>

#include "runtime/value/value.hpp"

namespace korvex::log::commands {

// Raises what runtime::json::dumps raises for `value`.
std::string answer_json(const runtime::Value& value);

}  // namespace korvex::log::commands
