// The section records of one top-level suite: the suite, its tests with their documented
// keywords, and its child suites with theirs.
#include "korvex/log/commands/parser/robot/robot_reader.hpp"
#include "korvex/log/commands/parser/robot/robot_time.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;

namespace {

// The result refers to the string attribute() points at, not to a copy, so it must not be kept
// longer than that string. A missing attribute throws KeyError with the name in single quotes, for
// example 'name', and abandons the whole parse.
const std::string& required(const RobotElement& element, std::string_view name) {
    const std::string* value = element.attribute(name);
    if (!value) throw runtime::KeyError("'" + std::string(name) + "'");
    return *value;
}

// start_time, stop_time and run_time from the element's first status child.
void set_times(Value& record, const RobotElement& element) {
    const std::string start = RobotReader::_get_attrib(element, "status", "starttime");
    const std::string stop = RobotReader::_get_attrib(element, "status", "endtime");
    record["start_time"] = robot_time::to_datetime_text(start);
    record["stop_time"] = robot_time::to_datetime_text(stop);
    record["run_time"] = robot_time::to_duration_text(start, stop);
}

// A new record map sized for its keys: a section record's map never grows past them, and with
// 100k sections a doubling vector's slack would cost more than the records themselves.
constexpr size_t kRecordKeys = 17;
Value new_record() {
    Value record = Value::new_map();
    // Both kinds of record come to 17 keys. A suite sets 15 by hand and number() adds
    // sequence_number and id; a test or keyword sets six, takes two from number() and nine from
    // _parse_init_info. A new key means raising the constant too.
    record.as_map().reserve(kRecordKeys);
    return record;
}

// The list is copied before the push, so the parent's own list keeps its length. Parents [1] and
// sequence number 2 give [1, 2], the path from the top suite down to the record's parent.
Value extended(const Value& parents, const Value& sequence_number) {
    runtime::List out = parents.as_list();
    out.push_back(sequence_number);
    return Value(std::move(out));
}

}  // namespace

Value RobotReader::_parse_script(const RobotElement& element) {
    Value record = new_record();
    set_times(record, element);
    record["section_name"] = required(element, "name");
    record["section_id"] = required(element, "id");
    record["section_type"] = "testscript";
    record["log_file"] = BLANK;
    record["log_start"] = 0;
    record["log_size"] = 0;
    record["result"] = result_word(_get_attrib(element, "status", "status"));
    record["description"] = BLANK;
    record["parent_id"] = Value();
    record["parents"] = Value::new_list();
    const std::string* source = element.attribute("source");
    record["source_file"] = source ? *source : BLANK;
    record["source_line"] = 0;
    // Numbering comes before the descent because append_children reads this record's id and
    // sequence_number to fill parent_id and parents below it.
    number(record);

    Value sections = Value::new_list();
    sections.as_list().push_back(record);
    append_children(element, record, sections.as_list());
    return sections;
}

// Walks the tree depth first and flattens it into `out`, each record ahead of its descendants, so
// sequence numbers rise in document order. If the suite is 1, its test with one documented keyword
// takes 2 and 3, and a following child suite takes 4. That keyword's parents are [1, 2], the child
// suite's [1]. Children with other tags are passed over here.
void RobotReader::append_children(const RobotElement& suite, const Value& record, runtime::List& out) {
    for (const RobotElement& child : suite.children) {
        if (child.tag == "test") {
            Value records = _parse_testcase(child, record.at("id"), extended(record.at("parents"), record.at("sequence_number")));
            for (const Value& r : records.as_list()) out.push_back(r);
        } else if (child.tag == "suite") {
            // A directory run: the tests live in child suites, each shown as a section of its own.
            Value suite_record = new_record();
            set_times(suite_record, child);
            suite_record["section_name"] = required(child, "name");
            suite_record["section_id"] = required(child, "id");
            suite_record["section_type"] = "testsuite";
            suite_record["log_file"] = BLANK;
            suite_record["log_start"] = 0;
            suite_record["log_size"] = 0;
            suite_record["result"] = result_word(_get_attrib(child, "status", "status"));
            suite_record["description"] = BLANK;
            suite_record["parent_id"] = record.at("id");
            suite_record["parents"] = extended(record.at("parents"), record.at("sequence_number"));
            const std::string* source = child.attribute("source");
            suite_record["source_file"] = source ? *source : BLANK;
            suite_record["source_line"] = 0;
            // The number must exist before the recursive call, which hands it to this suite's own
            // tests and suites.
            number(suite_record);
            out.push_back(suite_record);
            append_children(child, suite_record, out);
        }
    }
}

// Returns the test's record followed by those of its documented children. _parse_section numbers
// the test first, so its children can refer to it.
Value RobotReader::_parse_testcase(const RobotElement& element, const Value& parent, const Value& parents) {
    Value out = Value::new_list();
    Value record = _parse_section(element, parent, "testcase", parents);
    out.as_list().push_back(record);
    Value sections = _parse_testsections(element, record.at("id"), extended(record.at("parents"), record.at("sequence_number")));
    for (const Value& s : sections.as_list()) out.as_list().push_back(s);
    return out;
}

// Looks at direct children only: a documented keyword nested inside another keyword gets no
// record. All records made here share one parent id and the same parents path, since sections do
// not nest.
Value RobotReader::_parse_testsections(const RobotElement& element, const Value& parent, const Value& parents) {
    Value out = Value::new_list();
    for (const RobotElement& child : element.children) {
        if (child.first("doc")) out.as_list().push_back(_parse_section(child, parent, "testsection", parents));
    }
    return out;
}

Value RobotReader::_parse_section(const RobotElement& element, const Value& parent, const std::string& section_type,
                                  const Value& parents) {
    Value record = new_record();
    record["parent_id"] = parent;
    set_times(record, element);
    record["result"] = result_word(_get_attrib(element, "status", "status"));
    record["parents"] = parents;
    number(record);
    const Value info = _parse_init_info(element, section_type);
    // None of the nine keys merged here repeats one already set, so nothing is overwritten. They
    // land after sequence_number and id, an order the streaming pass copies in kSectionKeys.
    for (const auto& [key, value] : info.as_map()) record[key] = value;
    return record;
}

Value RobotReader::_parse_init_info(const RobotElement& element, const std::string& section_type) {
    Value info = Value::new_map();
    info.as_map().reserve(9);
    // A test needs its name; a section element without one (rebot's FOR/IF) takes its type.
    const std::string name = section_type == "testsection"
                                 ? robot_section_name(element.tag, element.attribute("name"), element.attribute("type"))
                                 : required(element, "name");
    info["section_name"] = name;
    const std::string* id = element.attribute("id");
    // Without an id attribute the name stands in, so two such keywords with the same name share a
    // section_id. The numbered id is what tells them apart.
    info["section_id"] = id ? *id : name;
    info["section_type"] = section_type;
    info["description"] = _get_text(element, "doc");
    info["log_file"] = BLANK;
    info["log_start"] = 0;
    info["log_size"] = 0;
    info["source_file"] = BLANK;
    info["source_line"] = 0;
    return info;
}

}  // namespace korvex::log::commands::parser
