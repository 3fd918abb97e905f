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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/fs/held_dir.hpp"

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
RobotElement load_robot_output(const runtime::fs::FileAt& file);

// Builds the kept tree from a document's elements in order, whichever parser delivers them:
// `open` and `close` for every element, `text` for its character data.
class RobotTreeBuilder {
public:
    enum class Scope {
        Whole,      // the tree `load_robot_output` returns
        Summaries,  // without tests and child suites: what the job meta and summaries query
    };
    // Gives the value of the element's attribute `name` (no namespace), nullopt when absent.
    using Attributes = std::function<std::optional<std::string>(const char* name)>;

    explicit RobotTreeBuilder(Scope scope = Scope::Whole) : scope_(scope) {}
    // ValueError for a root element of a schema newer than the one read here.
    void open(std::string_view tag, const Attributes& attributes);
    void close();
    // True when character data here is kept (leading text of a kept element).
    bool wants_text() const noexcept;
    void text(std::string_view data);
    // The root element, once it has closed; nullopt before.
    std::optional<RobotElement> take_root() { return std::move(root_); }

private:
    // What is kept of an element and of its children.
    enum class Rule {
        Root,        // the root element: its suites and statistics
        Suite,       // a suite: status, tests, child suites
        Test,        // a test: every child element, tentatively
        Candidate,   // a child of a test: kept when it has a doc child; its doc and status
        Leaf,        // attributes and leading text only
        Everything,  // statistics: the whole subtree
    };
    struct Frame {
        RobotElement element;
        Rule rule;
        bool saw_child = false;  // leading text ends at the first child element
    };
    std::optional<Rule> rule_for_child(Rule parent, std::string_view tag) const;

    Scope scope_;
    std::vector<Frame> stack_;
    size_t skipped_ = 0;  // depth inside an element that is not kept
    std::optional<RobotElement> root_;
};

}  // namespace korvex::log::commands::parser
