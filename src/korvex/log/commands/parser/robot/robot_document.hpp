#pragma once
// The part of a Robot Framework output file that the reader queries, read in one streaming
// pass: the root element; each `suite` under it and, recursively, its `status`, `test` and
// `suite` children; each test's `status`, its first `doc`, and every other child element that
// has a `doc` child (a candidate section), kept with its own first `doc` and `status`; and the
// `statistics` elements whole. Keyword bodies, messages, arguments and the `errors` element
// are read past and never held, so memory follows the number of sections, not the file size.
//
// Queries on the kept tree give what they would give on the whole document: every element a
// query of the reader can reach is kept, with its attributes and leading text.
//
// `load_robot_output` raises the XML layer's errors (FileNotFoundError, OSError, ParseError)
// and ValueError for an output schema newer than the one read here (Robot Framework 7 writes
// schema 5, whose `status` has `start`/`elapsed`). Any thread; the result is plain data.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::log::commands::parser {

struct RobotElement {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    // Character data before the first child element; nullopt when there is none.
    std::optional<std::string> text;
    std::vector<RobotElement> children;  // the kept children, in document order

    // The attribute's value, or null when the element has none.
    const std::string* attribute(std::string_view name) const noexcept;
    // Elements reached from this one by a path of child steps ("suite/status"), in document order.
    std::vector<const RobotElement*> query(std::string_view path) const;
    // The first of them, or null.
    const RobotElement* first(std::string_view path) const;
};

// The oldest schema this reader does not read.
inline constexpr int kFirstUnreadSchema = 5;

// The name of a section element: its `name`; without one (FOR or IF after rebot
// --removekeywords), its `type`, else its tag in capitals.
std::string robot_section_name(std::string_view tag, const std::string* name, const std::string* type);

// Reads `path`; returns its root element.
RobotElement load_robot_output(const std::string& path);

}  // namespace korvex::log::commands::parser
