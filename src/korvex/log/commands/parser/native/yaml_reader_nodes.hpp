#pragma once
// Reading the nodes of a loaded report as the builders need them: a node must be a mapping, a
// list of nodes must be a list, a required key raises KeyError, and "set" means present and true.
// Private to the native reader's sources.
#include <string>
#include <string_view>

#include "runtime/value/value.hpp"

namespace korvex::log::commands::parser::native {

// The value as a mapping; anything else raises TypeError naming its kind.
runtime::Map& mapping(const runtime::Value& value);

// The items of a list of nodes. An empty text or mapping holds no items; any other non-list
// raises TypeError, as iterating it and reading its items as nodes would.
const runtime::List& items(const runtime::Value& value);

// Present and true (not null, false, zero, empty text, list or mapping).
bool is_set(const runtime::Map& node, std::string_view key);

// The value under `key`; KeyError("'key'") when absent.
const runtime::Value& required(const runtime::Map& node, std::string_view key);

// Unicode lower case of a text; TypeError for anything else.
std::string lower(const runtime::Value& value);

// `value` unchanged when it is a text, else its text form ("3", "None").
std::string text_form(const runtime::Value& value);

// Hands the last handle to a loaded report to another worker, which frees it while the parse
// answers: freeing a big one takes as long as a good part of the build. What the records share
// with it stays alive through the records' handles.
void release_elsewhere(runtime::Value nodes);

// The log keys (placeholders the log range fills in later), the result word with its reason and
// data, and the description, in the order both script and section records hold them.
void set_log_result_description(runtime::Map& out, const runtime::Map& node);

}  // namespace korvex::log::commands::parser::native
