/*
 * Turns parser events into a pruned element tree and answers path queries on it. The loading loop
 * maps reader nodes to open, close and text calls on the builder, which holds one frame per kept
 * open element and picks a child's rule from its parent's. A subtree without a rule is only
 * counted by depth. A closed element that is kept moves into its parent's children, and the
 * outermost one becomes the root the loop takes. Each open needs its close, for empty elements
 * too, since the stack and the skip count both depend on the pairing.
 */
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

// Walks level by level: each step replaces the level with the matching children of all its
// elements, which keeps document order. An empty path gives the element itself. The pointers lead
// into this tree, so they hold only while it lives and its child lists stay unchanged.
std::vector<const RobotElement*> RobotElement::query(std::string_view path) const {
    std::vector<const RobotElement*> level{this};
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view step = path.substr(0, slash);
        // With "suite/status" the first round takes "suite" and leaves "status"; without a slash
        // the rest becomes empty and the loop ends.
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
    // Only presence counts: a name that is present but empty is returned as it is and does not
    // fall through to the type.
    if (name) return *name;
    if (type) return *type;
    std::string upper(tag);
    for (char& c : upper) {
        // ASCII letters only, whatever the locale, so "for" gives "FOR" and bytes of multi-byte
        // characters stay intact.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

namespace {

// The attributes a query of the reader can ask of an element with this tag.
using Names = std::span<const char* const>;
Names wanted_attributes(bool root, bool section, std::string_view tag) {
    static constexpr const char* kRoot[] = {"schemaversion"};
    static constexpr const char* kStatus[] = {"status", "starttime", "endtime"};
    static constexpr const char* kStat[] = {"id", "pass", "fail"};
    static constexpr const char* kSuite[] = {"id", "name", "source"};
    static constexpr const char* kSection[] = {"id", "name", "type"};
    // The order of the tests matters. The root is asked for its schema version whatever its tag,
    // and a status that is a direct child of a test must get the status times, although it also
    // counts as a section.
    if (root) return kRoot;
    if (tag == "status") return kStatus;
    if (tag == "stat") return kStat;
    if (tag == "suite") return kSuite;
    if (section) return kSection;
    return {};
}

void check_schema(const RobotElement& root) {
    const std::string* version = root.attribute("schemaversion");
    if (!version) return;
    int number = 0;
    auto [end, error] = std::from_chars(version->data(), version->data() + version->size(), number);
    // Only a version that is a whole decimal integer can be refused: "5" throws and "4" passes,
    // while text that does not parse to its end is let through.
    if (error == std::errc() && end == version->data() + version->size() && number >= kFirstUnreadSchema) {
        throw runtime::ValueError("Robot Framework output schema " + *version + " is not supported (schema 4 and older are)");
    }
}

}  // namespace

// The rule depends on the parent's rule and the tag alone; nullopt makes open skip the whole
// subtree.
std::optional<RobotTreeBuilder::Rule> RobotTreeBuilder::rule_for_child(Rule parent, std::string_view tag) const {
    switch (parent) {
        case Rule::Root:
            if (tag == "suite") return Rule::Suite;
            if (tag == "statistics") return Rule::Everything;
            return std::nullopt;
        case Rule::Suite:
            if (tag == "status") return Rule::Leaf;
            // Status is tested before the scope, so a summaries tree still has the status of each
            // top-level suite.
            if (scope_ == Scope::Summaries) return std::nullopt;
            if (tag == "test") return Rule::Test;
            if (tag == "suite") return Rule::Suite;
            return std::nullopt;
        case Rule::Test:
            // Whether a doc child follows is not known when the element opens, so it is taken for
            // now and close decides.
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

void RobotTreeBuilder::open(std::string_view tag, const Attributes& attributes) {
    // Inside a skipped subtree only the depth grows. The second condition also skips an element
    // that opens after the root has closed, so it cannot replace the finished root.
    if (skipped_ > 0 || (stack_.empty() && root_)) {
        ++skipped_;
        return;
    }
    std::optional<Rule> rule;
    if (stack_.empty()) {
        rule = Rule::Root;
    } else {
        // Set before the rule is looked up, so a child that is dropped also ends the leading text
        // and later text is not joined to it.
        stack_.back().saw_child = true;
        rule = rule_for_child(stack_.back().rule, tag);
    }
    if (!rule) {
        ++skipped_;
        return;
    }
    Frame frame{RobotElement{std::string(tag), {}, std::nullopt, {}}, *rule};
    const bool section = *rule == Rule::Test || *rule == Rule::Candidate;
    for (const char* name : wanted_attributes(*rule == Rule::Root, section, frame.element.tag)) {
        if (auto value = attributes(name)) frame.element.attributes.emplace_back(name, std::move(*value));
    }
    // Checked as soon as the root opens, so an unread schema stops the load before the rest of the
    // tree is built.
    if (*rule == Rule::Root) check_schema(frame.element);
    stack_.push_back(std::move(frame));
}

// A child of a test is worth keeping when a query can reach it: as a section (it has a doc
// child), or as the test's own status or doc.
void RobotTreeBuilder::close() {
    // The close of the element that began the skip brings the count back to 0; the next close then
    // belongs to the frame on top.
    if (skipped_ > 0) {
        --skipped_;
        return;
    }
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) {
        root_ = std::move(frame.element);
        return;
    }
    // A kw with a doc child stays and one with only a status goes; elements under other rules are
    // kept without this test.
    bool keep = frame.rule != Rule::Candidate || frame.element.tag == "status" || frame.element.tag == "doc";
    for (const RobotElement& child : frame.element.children) keep = keep || child.tag == "doc";
    if (keep) stack_.back().element.children.push_back(std::move(frame.element));
}

bool RobotTreeBuilder::wants_text() const noexcept {
    return skipped_ == 0 && !stack_.empty() && !stack_.back().saw_child;
}

void RobotTreeBuilder::text(std::string_view data) {
    if (!wants_text()) return;
    auto& text = stack_.back().element.text;
    // Text can come in several pieces, such as text, CDATA, then text, so the first creates the
    // string and the rest are appended.
    if (!text) text.emplace();
    text->append(data);
}

RobotElement load_robot_output(const runtime::fs::FileAt& file) {
    const std::string& path = file.shown();
    runtime::xml::TextReader reader(file);
    RobotTreeBuilder builder;
    // Reads from the reader's current node, so it is valid only during the open call for that
    // node.
    const RobotTreeBuilder::Attributes attributes = [&reader](const char* name) { return reader.attribute(name); };
    while (reader.read()) {
        const int type = reader.node_type();
        if (type == XML_READER_TYPE_ELEMENT) {
            builder.open(reader.local_name(), attributes);
            // The reader reports no end node for an element written as <a/>, so it is closed here;
            // otherwise what follows would land inside it.
            if (reader.is_empty_element()) builder.close();
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            builder.close();
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                   type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                   type == XML_READER_TYPE_ENTITY_REFERENCE) {
            // Asked first so that the value of unwanted text, such as message bodies, is not
            // fetched at all.
            if (builder.wants_text()) builder.text(reader.value());
        }
    }
    auto root = builder.take_root();
    if (!root) throw runtime::ValueError(path + ": no root element");
    return std::move(*root);
}

}  // namespace korvex::log::commands::parser
