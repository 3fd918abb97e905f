/*
 * Finds the position of a documented child of one test with a single state machine,
 * KeywordLocator, driven by either of two XML readings. The event pass goes first; where it
 * returns false or throws a runtime error, the node reader repeats the whole file with a fresh
 * locator, and its errors are the ones a caller sees. Both feed the locator starts and ends in
 * document order with the element's depth, and it keeps its place in the tree by depth alone.
 */
#include "korvex/log/commands/parser/core/robot_keyword_locator.hpp"

#include <optional>

#include "runtime/error.hpp"
#include "runtime/xml/events.hpp"
#include "runtime/xml/text_reader.hpp"

namespace korvex::log::commands::parser {

namespace {

// Steps through the elements of a reading.
struct KeywordLocator {
    std::string_view test_id;
    int64_t ordinal;
    int test_depth = -1;
    bool test_done = false;
    int64_t children = 0;
    int child_depth = -1;
    bool child_has_doc = false;
    int64_t with_doc = 0;
    int64_t found = -1;

    void start(std::string_view tag, const std::optional<std::string>& id, int depth, bool empty) {
        if (!test_done && test_depth < 0 && tag == "test" && id == test_id) {
            test_depth = depth;
            // The node reader reports no end for an empty element, so the test is closed here.
            if (empty) end(depth);
            return;
        }
        if (test_depth < 0) return;
        if (depth == test_depth + 1) {
            ++children;
            child_depth = depth;
            child_has_doc = false;
        } else if (depth == child_depth + 1 && tag == "doc" && !child_has_doc) {
            child_has_doc = true;
            // children already counts the current child, hence the minus one. With children A, B
            // (doc), C, D (doc) and ordinal 1, D's doc meets with_doc at 1 and children at 4, so
            // found = 3.
            if (with_doc++ == ordinal) found = children - 1;
        }
    }
    void end(int depth) {
        if (depth != test_depth) return;
        test_depth = -1;
        test_done = true;
        child_depth = -1;
    }
};

class LocatorEvents final : public runtime::xml::ElementEvents {
public:
    explicit LocatorEvents(KeywordLocator& locator) : locator_(locator) {}
    void start_element(std::string_view tag, std::string_view,
                       const std::vector<runtime::xml::EventAttribute>& attributes) override {
        const std::string* id = runtime::xml::find_attribute(attributes, "id");
        // Passed as not empty because these events give an end for each start, even for an empty
        // element.
        locator_.start(tag, id ? std::optional<std::string>(*id) : std::nullopt, depth_++, false);
    }
    void end_element() override { locator_.end(--depth_); }
    void text(std::string_view) override {}

private:
    KeywordLocator& locator_;
    int depth_ = 0;
};

}  // namespace

int64_t locate_keyword(const runtime::fs::FileAt& file, std::string_view test_id, int64_t ordinal) {
    {
        KeywordLocator locator{test_id, ordinal};
        LocatorEvents events(locator);
        try {
            if (runtime::xml::parse_events(file, events)) return locator.found;
        } catch (const runtime::Error&) {
        }
    }
    KeywordLocator locator{test_id, ordinal};
    runtime::xml::TextReader reader(file);
    while (reader.read()) {
        if (reader.node_type() == XML_READER_TYPE_ELEMENT) {
            locator.start(reader.local_name(), reader.attribute("id"), reader.depth(), reader.is_empty_element());
        } else if (reader.node_type() == XML_READER_TYPE_END_ELEMENT) {
            locator.end(reader.depth());
        }
    }
    return locator.found;
}

}  // namespace korvex::log::commands::parser
