#include "korvex/log/commands/parser/robot/robot_document.hpp"

#include <charconv>
#include <span>

#include "runtime/error.hpp"
#include "runtime/xml/text_reader.hpp"

namespace korvex::log::commands::parser {

const std::string* RobotElement::attribute(std::string_view name) const noexcept {
    for (const auto& [key, value] : attributes) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::vector<const RobotElement*> RobotElement::query(std::string_view path) const {
    std::vector<const RobotElement*> level{this};
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        std::vector<const RobotElement*> next;
        for (const RobotElement* element : level) {
            for (const RobotElement& child : element->children) {
                if (child.tag == step) next.push_back(&child);
            }
        }
        level = std::move(next);
    }
    return level;
}

const RobotElement* RobotElement::first(std::string_view path) const {
    auto found = query(path);
    return found.empty() ? nullptr : found.front();
}

std::string robot_section_name(std::string_view tag, const std::string* name, const std::string* type) {
    if (name) return *name;
    if (type) return *type;
    std::string upper(tag);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

namespace {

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

std::optional<Rule> rule_for_child(Rule parent, std::string_view tag) {
    switch (parent) {
        case Rule::Root:
            if (tag == "suite") return Rule::Suite;
            if (tag == "statistics") return Rule::Everything;
            return std::nullopt;
        case Rule::Suite:
            if (tag == "status") return Rule::Leaf;
            if (tag == "test") return Rule::Test;
            if (tag == "suite") return Rule::Suite;
            return std::nullopt;
        case Rule::Test:
            return Rule::Candidate;
        case Rule::Candidate:
            if (tag == "doc" || tag == "status") return Rule::Leaf;
            return std::nullopt;
        case Rule::Leaf:
            return std::nullopt;
        case Rule::Everything:
            return Rule::Everything;
    }
    return std::nullopt;
}

// The attributes a query of the reader can ask of an element with this tag.
using Names = std::span<const char* const>;
Names wanted_attributes(Rule rule, std::string_view tag) {
    static constexpr const char* kRoot[] = {"schemaversion"};
    static constexpr const char* kStatus[] = {"status", "starttime", "endtime"};
    static constexpr const char* kStat[] = {"id", "pass", "fail"};
    static constexpr const char* kSuite[] = {"id", "name", "source"};
    static constexpr const char* kSection[] = {"id", "name", "type"};
    if (rule == Rule::Root) return kRoot;
    if (tag == "status") return kStatus;
    if (tag == "stat") return kStat;
    if (tag == "suite") return kSuite;
    if (rule == Rule::Test || rule == Rule::Candidate) return kSection;
    return {};
}

// A child of a test is worth keeping when a query can reach it: as a section (it has a doc
// child), or as the test's own status or doc.
bool keep_closed(const Frame& frame) {
    if (frame.rule != Rule::Candidate) return true;
    if (frame.element.tag == "status" || frame.element.tag == "doc") return true;
    for (const RobotElement& child : frame.element.children) {
        if (child.tag == "doc") return true;
    }
    return false;
}

void check_schema(const RobotElement& root) {
    const std::string* version = root.attribute("schemaversion");
    if (!version) return;
    int number = 0;
    auto [end, error] = std::from_chars(version->data(), version->data() + version->size(), number);
    if (error == std::errc() && end == version->data() + version->size() && number >= kFirstUnreadSchema) {
        throw runtime::ValueError("Robot Framework output schema " + *version + " is not supported (schema 4 and older are)");
    }
}

}  // namespace

RobotElement load_robot_output(const std::string& path) {
    runtime::xml::TextReader reader(path);
    std::vector<Frame> stack;
    std::optional<RobotElement> root;

    auto close_top = [&] {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) {
            root = std::move(frame.element);
        } else if (keep_closed(frame)) {
            stack.back().element.children.push_back(std::move(frame.element));
        }
    };

    while (reader.read()) {
        const int type = reader.node_type();
        const size_t depth = static_cast<size_t>(reader.depth());
        if (type == XML_READER_TYPE_ELEMENT) {
            if (depth != stack.size()) continue;  // inside an element that is not kept
            std::optional<Rule> rule;
            if (depth == 0) {
                rule = Rule::Root;
            } else {
                stack.back().saw_child = true;
                rule = rule_for_child(stack.back().rule, reader.local_name());
            }
            if (!rule) continue;
            Frame frame{RobotElement{std::string(reader.local_name()), {}, std::nullopt, {}}, *rule};
            for (const char* name : wanted_attributes(*rule, frame.element.tag)) {
                if (auto value = reader.attribute(name)) frame.element.attributes.emplace_back(name, std::move(*value));
            }
            if (depth == 0) check_schema(frame.element);
            stack.push_back(std::move(frame));
            if (reader.is_empty_element()) close_top();
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            if (!stack.empty() && depth + 1 == stack.size()) close_top();
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                   type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                   type == XML_READER_TYPE_ENTITY_REFERENCE) {
            if (stack.empty() || depth != stack.size() || stack.back().saw_child) continue;
            auto& text = stack.back().element.text;
            if (!text) text.emplace();
            text->append(reader.value());
        }
    }
    if (!root) throw runtime::ValueError(path + ": no root element");
    return std::move(*root);
}

}  // namespace korvex::log::commands::parser
