#pragma once
// Record pieces shared by the message and the tree conversions (internal to the live reader).
#include <string_view>

#include "korvex/log/commands/parser/live/live.hpp"

namespace korvex::log::commands::parser::live {

// `type` lower-cased; TypeError when it is not a text.
runtime::Value lower_type(const runtime::Value& type);
// A step's name: "{id} {name}".
runtime::Value step_name(const runtime::Value& id, const runtime::Value& name);
// result / result_reason / result_data from a result object; nothing for no value.
void set_result(runtime::Map& record, const runtime::Value& result);
// source_file / source_line ("" and 0 when missing); TypeError when `xref` is not a mapping.
void set_xref(runtime::Map& record, const runtime::Value& xref);
// log_file / log_start / log_size and, when the file is registered, task_id.
void set_logs(const SectionHandler& handler, runtime::Map& record, const runtime::Value& logs);
// A suite or result object's attribute: KeyError when missing, TypeError when not an object.
const runtime::Value& attribute(const runtime::Value& object, std::string_view name);
void require_map(const runtime::Value& value, std::string_view what);

}  // namespace korvex::log::commands::parser::live
