/*
 * Builds the section records of a Robot output file straight from parser events, without holding
 * the tests and keywords as a tree. stream_robot_records stamps the file, drives RecordEvents
 * through the parse, stamps the file again and asks finish() for the result. A record is added to
 * its suite's list as soon as its number is known, with the values that come late left null, and
 * end() fills those when the element closes. The same events feed a reduced tree for summaries and
 * an index for message pages. A failure anywhere sets one flag that turns the whole result into
 * nullopt, so a caller gets either everything or nothing.
 */
#include "korvex/log/commands/parser/robot/robot_stream.hpp"

#include <array>

#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "korvex/log/commands/parser/robot/robot_time.hpp"
#include "runtime/error.hpp"
#include "runtime/xml/events.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;
using runtime::xml::EventAttribute;

namespace {

// The tree way reads with libxml2's streaming reader, which refuses a text node or an attribute
// value over 10 MB and a name over 50,000 bytes; the events here have no such caps, so anything
// near them is left to it.
using Margins = runtime::xml::TextReaderMargins;

// Record keys in the order the tree way sets them, and where the values that come late go.
using Keys = std::array<std::string, 17>;
// The position of each key matters as much as its name: open_suite fills a plain array by index,
// and make_record pairs the two. Moving a key means changing those indexes and the constants
// below.
const Keys kSuiteKeys = {
    "start_time", "stop_time", "run_time",    "section_name", "section_id",  "section_type",
    "log_file",   "log_start", "log_size",    "result",       "description", "parent_id",
    "parents",    "source_file", "source_line", "sequence_number", "id"};
// start_time, stop_time and run_time sit at 0 to 2 and result at 9; fill_times writes to these
// slots when the suite closes.
constexpr size_t kSuiteTimes = 0, kSuiteResult = 9;
const Keys kSectionKeys = {
    "parent_id",   "start_time", "stop_time", "run_time",    "result",   "parents",
    "sequence_number", "id",     "section_name", "section_id", "section_type", "description",
    "log_file",    "log_start",  "log_size",  "source_file", "source_line"};
// Here parent_id comes first, so the three times sit at 1 to 3. Description is late as well, since
// the doc text is only complete after the record has been added.
constexpr size_t kSectionTimes = 1, kSectionResult = 4, kSectionDescription = 11;

using runtime::xml::find_attribute;
using runtime::xml::required_attribute;

// Levels outlive the event whose attributes they were read from, so the strings are copied. A
// missing attribute stays nullopt, distinct from an empty one, because the two are treated
// differently later.
std::optional<std::string> copy(const std::string* value) {
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// The first `status` child of a suite, test or keyword.
struct Status {
    bool seen = false;
    std::optional<std::string> status, start, end;

    void read(const std::vector<EventAttribute>& attributes) {
        seen = true;
        status = copy(find_attribute(attributes, "status"));
        start = copy(find_attribute(attributes, "starttime"));
        end = copy(find_attribute(attributes, "endtime"));
    }
    // The attribute as the tree way's `_get_attrib(element, "status", name)` gives it.
    const std::string& attribute(const std::optional<std::string>& value, const char* name) const {
        static const std::string none;
        // An element with no status gives the empty string, which robot_time::parse refuses with a
        // ValueError, so a suite, test or section without one ends the pass. The string is static
        // because a reference to it is returned.
        if (!seen) return none;
        if (!value) throw runtime::KeyError("'" + std::string(name) + "'");
        return *value;
    }
};

// The values are moved out, so the caller's array is spent afterwards. Appending in index order
// fixes the key order that fill_times relies on.
Value make_record(const Keys& keys, std::array<Value, 17>& values) {
    Value record = Value::new_map(keys.size());
    runtime::Map& map = record.as_map();
    for (size_t i = 0; i < keys.size(); ++i) map.append(keys[i], std::move(values[i]));
    return record;
}

// start_time, stop_time, run_time at `times`, the result at `result`: what set_times and
// result_word give for the element's first status.
void fill_times(runtime::Map& record, size_t times, size_t result, const Status& status) {
    const std::string& start = status.attribute(status.start, "starttime");
    const std::string& stop = status.attribute(status.end, "endtime");
    const auto end = robot_time::parse(stop);
    const auto begin = robot_time::parse(start);
    // Slots are reached by position, not by key lookup, so `times` and `result` must belong to the
    // key list this record was made with.
    auto* entries = record.begin();
    entries[times].second = begin ? robot_time::datetime_text(*begin) : std::string();
    entries[times + 1].second = end ? robot_time::datetime_text(*end) : std::string();
    // A time of "N/A" parses to nullopt and leaves its own text empty; run_time needs both ends,
    // so either one being "N/A" empties it too.
    entries[times + 2].second = begin && end ? robot_time::duration_text(*begin, *end) : std::string();
    entries[result].second = RobotReader::result_word(status.attribute(status.status, "status"));
}

// Keeps two stacks. open_ has an entry for each open element, while levels_ has one only for
// suites, tests and direct children of tests. levels_.back() is therefore the nearest such
// element, and end() must pop it exactly when the closing role is Suite, Test or Child.
class RecordEvents final : public runtime::xml::LocatedElementEvents {
public:
    // `first_number` is the last number already taken: with 0, the first record becomes 1.
    explicit RecordEvents(int64_t first_number, uint64_t size) : number_(first_number) { index_.reserve_for(size); }

    void element_begins(int64_t offset) override { index_.begins(offset); }
    void element_ends(int64_t offset) override { index_.close(offset); }
    void start_element(std::string_view local_name, std::string_view namespace_uri,
                       const std::vector<EventAttribute>& attributes) override {
        // After a failure the remaining events are dropped here, since the stacks and records no
        // longer match the document.
        if (failed_) return;
        try {
            index_.open(local_name, namespace_uri, attributes);
            start(local_name, attributes);
        } catch (...) {
            fail();
        }
    }
    void end_element() override {
        if (failed_) return;
        try {
            end();
        } catch (...) {
            fail();
        }
    }
    void text(std::string_view data) override {
        if (failed_) return;
        // One stretch of text may arrive in several calls, so the lengths are summed until an
        // element starts or ends. Checking each piece alone would miss a long text delivered in
        // small parts.
        text_run_ += data.size();
        if (text_run_ >= Margins::kText) return fail();
        if (open_.empty()) return;
        try {
            if (summaries_.wants_text()) summaries_.text(data);
            const Open& top = open_.back();
            // Only text ahead of the first child element counts: in a doc holding "a", an element
            // and then "c", just "a" is kept.
            if (top.capture >= 0 && !top.saw_child) levels_[static_cast<size_t>(top.capture)].doc.append(data);
        } catch (...) {
            fail();
        }
    }

    std::optional<RobotRecords> finish(const runtime::fs::FileStamp& before, const runtime::fs::FileStamp& after) {
        // A parse that never closed the root has records with unfilled slots, so it yields
        // nothing.
        if (failed_ || !root_closed_) return std::nullopt;
        auto root = summaries_.take_root();
        // The reduced tree and the record lists must agree on the number of top-level suites, as a
        // caller pairs them by position.
        if (!root || root->query("suite").size() != scripts_.size()) return std::nullopt;
        auto index = std::make_shared<const RobotMessageIndex>(index_.finish(before, after));
        // The tree and lists are moved out, so finish() can be called only once.
        return RobotRecords{std::move(*root), std::move(scripts_), std::move(index)};
    }

private:
    enum class Role : uint8_t { Root, Suite, Test, Child, Other };
    struct Open {
        Role role;
        bool saw_child = false;
        int capture = -1;  // the level whose `doc` takes this element's leading text
    };
    // An open suite, test, or child element of a test (a keyword, as a rule).
    struct Level {
        runtime::Map* record = nullptr;  // null for a child of a test that is no section
        Value id;                        // the record's id, its children's parent_id
        Value parents;                   // the record's parents
        Value child_parents;             // its children's, made at the first
        Value number;
        Status status;
        bool has_doc = false;  // its first doc child has begun; `doc` holds its leading text
        std::string doc;
        // A child of a test: what names it when it turns out to be a section.
        std::string tag;
        std::optional<std::string> name, type, section_id;
    };

    // Clearing the lists ends the life of the maps that Level::record points to. No level may be
    // used afterwards, which is why the handlers test failed_ first.
    void fail() {
        failed_ = true;
        scripts_.clear();
    }

    void start(std::string_view tag, const std::vector<EventAttribute>& attributes) {
        if (Margins::near(tag, attributes)) return fail();
        text_run_ = 0;
        // lookup_ reads through this pointer, so it has to be set before summaries_.open. It is
        // borrowed from the current event and means nothing after it.
        attributes_ = &attributes;
        summaries_.open(tag, lookup_);
        Open open{Role::Other};
        if (open_.empty()) {
            open.role = Role::Root;
        } else {
            // This ends the capture of the parent's leading text, if it had one.
            open_.back().saw_child = true;
            switch (open_.back().role) {
                case Role::Root:
                    if (tag == "suite") {
                        open_suite(attributes, true);
                        open.role = Role::Suite;
                    }
                    break;
                case Role::Suite:
                    if (tag == "status") {
                        if (!levels_.back().status.seen) levels_.back().status.read(attributes);
                    } else if (tag == "test") {
                        open_test(attributes);
                        open.role = Role::Test;
                    } else if (tag == "suite") {
                        open_suite(attributes, false);
                        open.role = Role::Suite;
                    }
                    break;
                case Role::Test: {
                    Level& test = levels_.back();
                    if (tag == "status" && !test.status.seen) test.status.read(attributes);
                    if (tag == "doc" && !test.has_doc) {
                        test.has_doc = true;
                        // The index is taken before open_child pushes the doc's own level, so it
                        // names the test. Taken after, the text would go to the doc element's
                        // level and the test's description would stay empty.
                        open.capture = static_cast<int>(levels_.size() - 1);
                    }
                    // Every child of a test gets a level, even status and doc, because only a doc
                    // inside it will show whether it is a section.
                    open_child(tag, attributes);
                    open.role = Role::Child;
                    break;
                }
                case Role::Child: {
                    Level& child = levels_.back();
                    if (tag == "doc" && !child.has_doc) {
                        child.has_doc = true;
                        // The number is handed out at the doc, not at the child's start. The order
                        // still matches the tree way, since nothing inside the child can take a
                        // number in between.
                        open_section();
                        open.capture = static_cast<int>(levels_.size() - 1);
                    } else if (tag == "status" && !child.status.seen) {
                        child.status.read(attributes);
                    }
                    break;
                }
                // Whatever lies below an Other element is Other too, so keywords nested deeper
                // than a test's direct children never open a level.
                case Role::Other:
                    break;
            }
        }
        open_.push_back(open);
    }

    void end() {
        text_run_ = 0;
        summaries_.close();
        const Role role = open_.back().role;
        open_.pop_back();
        if (role == Role::Root) {
            root_closed_ = true;
            return;
        }
        if (role == Role::Other) return;
        Level& level = levels_.back();
        // Times and result wait until now because the status may follow the tests and suites it
        // sums up.
        if (role == Role::Suite) {
            fill_times(*level.record, kSuiteTimes, kSuiteResult, level.status);
        } else if (level.record) {
            fill_times(*level.record, kSectionTimes, kSectionResult, level.status);
            level.record->begin()[kSectionDescription].second = level.doc;
        }
        levels_.pop_back();
    }

    // Growing the vector may move its levels, so references taken earlier are invalid afterwards.
    // Callers push first and only then look up the parent at size() - 2.
    Level& push_level() {
        levels_.emplace_back();
        return levels_.back();
    }

    // Numbers the record (sequence_number, id) as BaseResultsParser::number does.
    void number(std::array<Value, 17>& values, size_t at, Level& level) {
        ++number_;
        level.number = Value(number_);
        level.id = Value(std::to_string(number_));
        values[at] = level.number;
        values[at + 1] = level.id;
    }

    Value& children_parents(Level& level) {
        // Null means no child has come yet. The first child builds the list, [1] and number 2
        // giving [1, 2], and later children reuse it, which saves a copy for each keyword of a
        // large test.
        if (level.child_parents.is_null()) {
            runtime::List list = level.parents.as_list();
            list.push_back(level.number);
            level.child_parents = Value(std::move(list));
        }
        return level.child_parents;
    }

    void add(Value record, Level& level) {
        // The pointer is taken before the record moves into the list, so it relies on the map
        // keeping its address when the Value moves and when the list grows.
        level.record = &record.as_map();
        scripts_.back().as_list().push_back(std::move(record));
    }

    void open_suite(const std::vector<EventAttribute>& attributes, bool top) {
        const std::string& name = required_attribute(attributes, "name");
        const std::string& id = required_attribute(attributes, "id");
        const std::string* source = find_attribute(attributes, "source");
        if (top) scripts_.push_back(Value::new_list());
        // Slots 0 to 2 and 9 stay null until end() fills them; 11 to 16 are set below.
        std::array<Value, 17> values{Value(), Value(), Value(), Value(name), Value(id),
                                     Value(top ? "testscript" : "testsuite"), Value(std::string()), Value(0),
                                     Value(0), Value(), Value(std::string())};
        Level& level = push_level();
        Level* parent = top ? nullptr : &levels_[levels_.size() - 2];
        // parent_id is the numbered id, such as "3", not the id attribute from the XML.
        values[11] = parent ? parent->id : Value();
        level.parents = parent ? children_parents(*parent) : Value::new_list();
        values[12] = level.parents;
        values[13] = Value(source ? *source : std::string());
        values[14] = Value(0);
        number(values, 15, level);
        add(make_record(kSuiteKeys, values), level);
    }

    void open_test(const std::vector<EventAttribute>& attributes) {
        const std::string& name = required_attribute(attributes, "name");
        const std::string* id = find_attribute(attributes, "id");
        Level& level = push_level();
        Level& suite = levels_[levels_.size() - 2];
        level.parents = children_parents(suite);
        std::array<Value, 17> values;
        values[0] = suite.id;
        values[5] = level.parents;
        number(values, 6, level);
        values[8] = Value(name);
        values[9] = Value(id ? *id : name);
        values[10] = Value("testcase");
        set_blanks(values);
        add(make_record(kSectionKeys, values), level);
    }

    // Keeps what open_section needs, since the child's attributes are gone by the time its doc
    // begins.
    void open_child(std::string_view tag, const std::vector<EventAttribute>& attributes) {
        Level& level = push_level();
        level.tag = std::string(tag);
        level.name = copy(find_attribute(attributes, "name"));
        level.type = copy(find_attribute(attributes, "type"));
        level.section_id = copy(find_attribute(attributes, "id"));
    }

    // The open child of a test has a doc: it is a section.
    void open_section() {
        Level& level = levels_.back();
        // The tree way keeps other attributes of these tags, and names them differently.
        if (level.tag == "status" || level.tag == "stat" || level.tag == "suite")
            throw runtime::ValueError("a section element the tree way names");
        // A child level is opened only directly under a test, so the level below it is that test.
        Level& test = levels_[levels_.size() - 2];
        level.parents = children_parents(test);
        const std::string name =
            robot_section_name(level.tag, level.name ? &*level.name : nullptr, level.type ? &*level.type : nullptr);
        std::array<Value, 17> values;
        values[0] = test.id;
        values[5] = level.parents;
        number(values, 6, level);
        values[9] = Value(level.section_id ? *level.section_id : name);
        values[8] = Value(name);
        values[10] = Value("testsection");
        set_blanks(values);
        add(make_record(kSectionKeys, values), level);
    }

    static void set_blanks(std::array<Value, 17>& values) {
        values[12] = Value(std::string());
        values[13] = Value(0);
        values[14] = Value(0);
        values[15] = Value(std::string());
        values[16] = Value(0);
    }

    int64_t number_;
    bool failed_ = false;
    bool root_closed_ = false;
    size_t text_run_ = 0;  // character data since the last element boundary
    std::vector<Open> open_;
    std::vector<Level> levels_;
    std::vector<Value> scripts_;
    RobotTreeBuilder summaries_{RobotTreeBuilder::Scope::Summaries};
    RobotMessageIndexBuilder index_;
    const std::vector<EventAttribute>* attributes_ = nullptr;
    // The lambda captures `this`, so a copied RecordEvents would still read the first object's
    // attributes.
    const RobotTreeBuilder::Attributes lookup_ = [this](const char* name) { return copy(find_attribute(*attributes_, name)); };
};

}  // namespace

std::optional<RobotRecords> stream_robot_records(const runtime::fs::FileAt& file, int64_t first_number) {
    // Taken before the parse and again after it, so the index receives the file's state on both
    // sides of the read. The size also lets the index reserve room.
    const auto before = runtime::fs::stamp_of(file);
    RecordEvents events(first_number, before.size);
    try {
        if (!runtime::xml::parse_located_events(file, events)) return std::nullopt;
    } catch (const runtime::Error&) {
        return std::nullopt;
    }
    return events.finish(before, runtime::fs::stamp_of(file));
}

}  // namespace korvex::log::commands::parser
