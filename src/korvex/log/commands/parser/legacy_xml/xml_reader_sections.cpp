// Sections of one test script (common set-up and clean-up, subsections, test cases, subtests,
// test sections) as flat, numbered records, and their steps in pre-order.
#include "korvex/log/commands/parser/legacy_xml/xml_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/text/case.hpp"
#include "runtime/uuid/uuid.hpp"

namespace korvex::log::commands::parser {

using legacy_xml::first;
using legacy_xml::first_required;
using legacy_xml::has_local_tag;
using legacy_xml::local_tag;
using runtime::Value;

namespace {

// The ancestry of a record's children: its own `parents` followed by its number.
Value child_parents(const runtime::Map& record) {
    // Copying the list first leaves the record's own ancestry untouched. A record with parents [1,
    // 4] and number 7 gives its children [1, 4, 7]. The record must already be numbered, so this
    // can only run on what _parse_section has returned.
    runtime::List parents = record.at("parents").as_list();
    parents.push_back(record.at("sequence_number"));
    return Value(std::move(parents));
}

Value lowered(const Value& text) { return Value(runtime::text::lower(text.as_text())); }

// A log offset attribute: `number` turns its text into the value stored; `absent` when missing.
template <class Number>
Value log_attribute(legacy_xml::Element logfile, std::string_view name, Value absent, Number number) {
    // Only a missing attribute yields `absent`. The text itself is not checked here, so an error
    // raised by `number` reaches the caller.
    const std::optional<std::string_view> text = logfile.attribute(name);
    return text ? number(*text) : absent;
}

// Sections store their offsets through as_int, steps through as_text. A step's log_start is
// therefore text when the report gives it, but the number 0 when it does not.
Value as_int(std::string_view text) { return Value(runtime::to_int(Value(text))); }
Value as_text(std::string_view text) { return Value(text); }

// The names a step is read by, numbered in the step's tree once for all its steps.
struct StepNames {
    // These numbers belong to the tree they were looked up in, so an instance may only be compared
    // with elements of that same tree.
    uint32_t id, name, starttime, stoptime, runtime, result, logfile, xref, file, line;
    uint32_t step, bare_step;  // a nested step: in the report's namespace or in none

    explicit StepNames(const legacy_xml::ReportTree& tree) {
        // A name the tree does not hold comes back as ReportTree::kNone, which matches no element,
        // so the field simply counts as missing.
        auto named = [&](std::string_view local) { return tree.name_id(local, DorvikXMLResultParser::kNamespace); };
        id = named("id");
        name = named("name");
        starttime = named("starttime");
        stoptime = named("stoptime");
        runtime = named("runtime");
        result = named("result");
        logfile = named("logfile");
        xref = named("xref");
        file = named("file");
        line = named("line");
        step = named("step");
        bare_step = tree.name_id("step", "");
    }
    bool is_step(legacy_xml::Element element) const noexcept {
        const uint32_t n = element.name_id();
        return n == step || n == bare_step;
    }
};

// The leading text of `match` when there is one and it is not empty, else `fallback`: what
// `_get_text` gives for the first match of a query.
Value text_or(legacy_xml::Element match, Value fallback) {
    if (!match) return fallback;
    const std::optional<std::string_view> text = match.text();
    if (!text || text->empty()) return fallback;
    return Value(*text);
}

// Keeps the first child of the element named `name` in `slot`.
void keep_first(legacy_xml::Element child, uint32_t name, legacy_xml::Element& slot) {
    // The test on `slot` makes the first child win: with two result children, "Failed" then
    // "Passed", the slot keeps "Failed".
    if (child.name_id() == name && !slot) slot = child;
}

// Appends this step's record, then its nested steps, depth first. A failure while the step's
// own fields are read leaves its record short; it is still listed, and so are its children.
// The fields are the first child of each name, found in one pass over the children.
void append_steps(legacy_xml::Element element, const StepNames& names, runtime::List& out) {
    using Reader = DorvikXMLResultParser;
    // An element that stays unset tests false, which is how the code below tells a missing child
    // from one that is present but empty.
    legacy_xml::Element id, name, starttime, stoptime, runtime, result, logfile, xref;
    for (legacy_xml::Element child : element.children()) {
        keep_first(child, names.id, id);
        keep_first(child, names.name, name);
        keep_first(child, names.starttime, starttime);
        keep_first(child, names.stoptime, stoptime);
        keep_first(child, names.runtime, runtime);
        keep_first(child, names.result, result);
        keep_first(child, names.logfile, logfile);
        keep_first(child, names.xref, xref);
    }
    // Twelve is the number of keys a complete step record receives below.
    Value record = Value::new_map(12);
    runtime::Map& step = record.as_map();
    // Only runtime::Error is absorbed by the handler; any other exception leaves the function and
    // ends the whole walk.
    try {
        // These six values are all worked out before the first append. A run time that cannot be
        // converted thus leaves the record empty instead of half filled, while "0:01:05" is stored
        // as 65.0.
        Value step_id = text_or(id, std::string());
        Value step_name = text_or(name, std::string());
        Value start_time = text_or(starttime, std::string());
        Value stop_time = text_or(stoptime, std::string());
        Value run_time = Reader::_process_runtime(text_or(runtime, std::string()));
        Value result_text = lowered(text_or(result, std::string()));
        step.append("step_id", std::move(step_id));
        step.append("step_name", std::move(step_name));
        step.append("start_time", std::move(start_time));
        step.append("stop_time", std::move(stop_time));
        step.append("run_time", std::move(run_time));
        step.append("result", std::move(result_text));
        step.append("log_file", text_or(logfile, std::string()));
        // log_file is already in the record at this point, so a step without a logfile child ends
        // with seven keys: no offsets, no source and no id.
        if (!logfile) throw runtime::IndexError("list index out of range");
        step.append("log_start", log_attribute(logfile, "begin", 0, as_text));
        step.append("log_size", log_attribute(logfile, "size", -1, as_text));
        // Without an xref child the record stops after log_size, at nine keys.
        if (!xref) throw runtime::IndexError("list index out of range");
        legacy_xml::Element file, line;
        for (legacy_xml::Element child : xref.children()) {
            keep_first(child, names.file, file);
            keep_first(child, names.line, line);
        }
        step.append("source_file", text_or(file, std::string()));
        // A line found in the report is stored as text; only the fallback is a number.
        step.append("source_line", text_or(line, 0));
        // The id comes last, so a shortened record has none and readers must not count on it. It
        // is also random, so parsing the same report again gives different ids.
        step.append("id", runtime::uuid::uuid4());
    } catch (const runtime::Error&) {
        // Deliberately dropped: a step's own fault only shortens its record.
    }
    // Listing the record before descending is what gives pre-order: step 1, its nested 1.1, then
    // step 2. The record is moved away here, so `step` must not be used afterwards.
    out.push_back(std::move(record));
    for (legacy_xml::Element child : element.children())
        if (names.is_step(child)) append_steps(child, names, out);
}

}  // namespace

// Returns a flat list with the section's own record first and its subsections after it. Only
// direct subSection children are read, and their details sit on the elements themselves, hence no
// initinfo.
Value DorvikXMLResultParser::_parse_common_section(legacy_xml::Element element, const std::string& section_type,
                                                   const Value& parent, const Value& parents) {
    Value record = _parse_section(element, false, parent, section_type, parents);
    runtime::Map& own = record.as_map();
    // _parse_init_info falls back to the tag when there is no name, so the id is empty only if the
    // id child carries an empty name attribute. The replacement is made before the record goes
    // into the list, so the listed record has it.
    if (!runtime::truthy(own.at("section_id"))) own.set("section_id", section_type);
    Value list = Value(runtime::List{record});
    const Value id = own.at("id");
    const Value below = child_parents(own);
    for (legacy_xml::Element sub : legacy_xml::select(element, "./x:subSection"))
        list.as_list().push_back(_parse_section(sub, false, id, "subsection", below));
    return list;
}

// The list runs: the test case, each subtest followed by its own sections, then the test case's
// direct sections. Records are numbered while they are parsed, so reordering these calls affects
// more than the order of the list.
Value DorvikXMLResultParser::_parse_testcase(legacy_xml::Element element, const Value& parent, const Value& parents) {
    Value record = _parse_section(element, true, parent, "testcase", parents);
    Value list = Value(runtime::List{record});
    runtime::List& out = list.as_list();
    const Value id = record.at("id");
    const Value below = child_parents(record.as_map());
    for (legacy_xml::Element subtest : legacy_xml::select(element, "./x:subtest")) {
        const Value records = _parse_subtest(subtest, id, below);
        // A subtest's list is already flat, so its records are spliced in rather than nested. They
        // carry their own parent_id and parents, which keep the tree recoverable.
        out.insert(out.end(), records.as_list().begin(), records.as_list().end());
    }
    // _parse_testsections passes over subtest children, so the subtests read above are not listed
    // a second time.
    const Value own = _parse_testsections(element, id, below);
    out.insert(out.end(), own.as_list().begin(), own.as_list().end());
    return list;
}

// Same shape as a test case, one level down: the sections get the subtest's id as parent_id and
// its number at the end of their parents.
Value DorvikXMLResultParser::_parse_subtest(legacy_xml::Element element, const Value& parent, const Value& parents) {
    Value record = _parse_section(element, true, parent, "subtest", parents);
    Value list = Value(runtime::List{record});
    const Value id = record.at("id");
    const Value records = _parse_testsections(element, id, child_parents(record.as_map()));
    list.as_list().insert(list.as_list().end(), records.as_list().begin(), records.as_list().end());
    return list;
}

Value DorvikXMLResultParser::_parse_testsections(legacy_xml::Element element, const Value& parent, const Value& parents) {
    Value list = Value::new_list();
    for (legacy_xml::Element child : element.children()) {
        // Nested subtests are not read: neither they nor anything inside them becomes a record.
        if (has_local_tag(child, "subtest")) continue;
        // A result child is what makes an element a section, whatever its tag. Children such as
        // initinfo or logfile that hold no result are passed over.
        if (!first(child, "./x:result")) continue;
        list.as_list().push_back(_parse_section(child, false, parent, "testsection", parents));
    }
    return list;
}

// Result and times are read from the element itself; name, log, source and steps come from its
// initinfo child when `with_initinfo` is set. Errors are not caught here, so a section is returned
// whole or not at all.
Value DorvikXMLResultParser::_parse_section(legacy_xml::Element element, bool with_initinfo, const Value& parent,
                                            const std::string& section_type, const Value& parents) {
    Value record = Value::new_map(18);
    runtime::Map& out = record.as_map();
    out.append("parent_id", parent);
    out.append("result", lowered(_get_text(element, "./x:result")));
    out.append("start_time", _get_text(element, "./x:starttime"));
    out.append("stop_time", _get_text(element, "./x:stoptime"));
    out.append("run_time", _process_runtime(_get_text(element, "./x:runtime")));
    out.append("parents", parents);
    // Required before numbering, so a section that lacks its initinfo fails without taking a
    // number.
    legacy_xml::Element info = with_initinfo ? first_required(element, "./x:initinfo") : element;
    number(out);
    _parse_init_info(info, section_type, out);
    Value steps = steps_below(info);
    // A section without steps stores BLANK, not an empty list, so readers must check before
    // iterating.
    out.append("steps", steps.as_list().empty() ? Value(BLANK) : std::move(steps));
    return record;
}

// Each field has its own fallback: the name falls back to the tag, the section id to the name. A
// `setup` element with neither a name nor an id gets "setup" for both.
void DorvikXMLResultParser::_parse_init_info(legacy_xml::Element element, const std::string& section_type,
                                             runtime::Map& record) {
    Value name = _get_text(element, "./x:name");
    if (!runtime::truthy(name)) name = local_tag(element);
    Value section_id = name;
    // The id is taken from the child's name attribute, not from its text as it is for steps.
    if (legacy_xml::Element id = first(element, "./x:id")) {
        if (const std::optional<std::string_view> given = id.attribute("name")) section_id = Value(*given);
    }
    record.append("section_name", std::move(name));
    record.append("section_id", std::move(section_id));
    record.append("section_type", section_type);
    record.append("description", _get_text(element, "./x:description"));
    record.append("log_file", _get_text(element, "./x:logfile"));
    // Unlike a step, a section without logfile or xref is not shortened: the IndexError passes
    // through _parse_section to its caller.
    legacy_xml::Element logfile = first_required(element, "./x:logfile");
    record.append("log_start", log_attribute(logfile, "begin", 0, as_int));
    record.append("log_size", log_attribute(logfile, "size", -1, as_int));
    legacy_xml::Element xref = first_required(element, "./x:xref");
    record.append("source_file", _get_text(xref, "./x:file"));
    record.append("source_line", _get_text(xref, "./x:line", 0));
}

Value DorvikXMLResultParser::_parse_step_info(legacy_xml::Element element) {
    Value list = Value::new_list();
    // The given element is recorded first, whatever its tag, followed by the steps nested in it.
    // The temporary StepNames lives until the whole recursive call has returned, so passing it by
    // reference is valid.
    append_steps(element, StepNames(element.tree()), list.as_list());
    return list;
}

// Takes only the steps inside `info`, never `info` itself. The names are looked up once and shared
// by the whole walk.
Value DorvikXMLResultParser::steps_below(legacy_xml::Element info) {
    Value list = Value::new_list();
    const StepNames names(info.tree());
    for (legacy_xml::Element child : info.children())
        if (names.is_step(child)) append_steps(child, names, list.as_list());
    return list;
}

}  // namespace korvex::log::commands::parser
