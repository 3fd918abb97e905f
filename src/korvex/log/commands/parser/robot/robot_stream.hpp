#pragma once
// Robot Framework output read in one pass of libxml2's SAX events, the section records built
// as their elements go by: no tree of the tests and keywords is ever held, so a large file costs
// its records and little else.
//
// The records are exactly those RobotReader::_parse_script builds from the kept tree (same keys,
// order, values and numbers), with one difference that JSON does not show: the records of one
// level share their `parents` list. Anything this pass does not settle as the tree path would
// (a document type declaration, malformed XML, a record that fails, a structure the records of
// the tree path read differently, a text near the streaming reader's size cap) makes it give up,
// and the caller reads the file the tree way, which decides the result or the error. The same
// pass notes where the elements message pages select lie (robot_message_index.hpp).
// Any thread; the result is plain data.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvex/log/commands/parser/robot/robot_document.hpp"
#include "korvex/log/commands/parser/robot/robot_message_index.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands::parser {

struct RobotRecords {
    // The root with its top-level suites (attributes and status, no tests or child suites) and
    // its statistics: what the job meta, script entries and summaries query.
    RobotElement root;
    // The section records of each top-level suite, in document order, one list per suite.
    std::vector<runtime::Value> sections;
    // Where the elements message pages select lie in the file (never null; maybe unusable).
    std::shared_ptr<const RobotMessageIndex> message_index;
};

// Reads `path`, numbering records from `first_number` + 1; nullopt when the tree way must
// decide (see above).
std::optional<RobotRecords> stream_robot_records(const runtime::fs::FileAt& file, int64_t first_number);

}  // namespace korvex::log::commands::parser
