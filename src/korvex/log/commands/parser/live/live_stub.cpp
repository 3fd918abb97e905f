// Placeholder bodies so callers link while the reader is written.
#include "korvex/log/commands/parser/live/live.hpp"

namespace korvex::log::commands::parser::live {

// These bodies ignore their arguments and give back empty results: parse_section an empty map,
// both tree methods an empty list. The registry keeps nothing, so task_for yields no value even
// straight after register_task was called with the same path.
SectionHandler::SectionHandler() = default;
runtime::Value SectionHandler::parse_section(const runtime::Value&) { return runtime::Value::new_map(); }
runtime::Value SectionHandler::parse_testsuite(const runtime::Value&) { return runtime::Value::new_list(); }
runtime::Value SectionHandler::parse_testsuite_section(const runtime::Value&, const runtime::Value&) {
    return runtime::Value::new_list();
}
runtime::Value SectionHandler::_process_datetime(const runtime::Value&) { return {}; }
runtime::Value SectionHandler::tasks() const { return runtime::Value::new_map(); }
runtime::Value SectionHandler::task_for(const std::string&) const { return {}; }
void SectionHandler::register_task(const std::string&, runtime::Value) {}

}  // namespace korvex::log::commands::parser::live
