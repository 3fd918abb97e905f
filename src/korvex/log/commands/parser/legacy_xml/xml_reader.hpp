#pragma once
// The reader of the legacy test framework's XML report, "ResultsDetails.xml" (every element in
// the namespace `DorvikXMLResultParser::kNamespace`). `parse` loads the whole report as a compact
// tree (report_tree.hpp) on the CPU pool, then, on the loop, fills `results` (meta, summary, scripts) and ends in the
// base parse.
//
// A script's sections, flattened in this order: the script record ("testscript"), its first
// common set-up ("commonSetup") with its "subsection"s, each test case ("testcase") followed by
// its subtests ("subtest", each with its test sections) and then its own test sections
// ("testsection": any direct child that has a `result`), and its first common clean-up
// ("commonCleanup") with its subsections. Records are numbered from `_sequence_number` in that
// order; steps are flattened in pre-order into each record's `steps` and get random uuid4 ids.
//
// Queries are paths of child steps ("./x:testsuite/x:initinfo"), the prefix "x" bound to
// `kNamespace`; on the document they start at its root element; matches come in document order.
//
// Errors leave `parse` as raised: the XML layer's errors for a missing, malformed or hostile
// file (external entities, entity expansion past its bound); IndexError "list index out of range"
// for a missing `testsuite`, `summary`, test case `initinfo`, or section `logfile` or `xref`;
// KeyError "'skip'" for a summary without `skip`; ValueError/TypeError for counts, run times,
// and log offsets that are no numbers. A step's own failure only shortens its record.
//
// Built with make_shared; loop thread only, except the load.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/parser/core/base_parser.hpp"
#include "runtime/value/value.hpp"
#include "korvex/log/commands/parser/legacy_xml/report_tree.hpp"

namespace korvex::log::commands::parser {

class DorvikXMLResultParser : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The namespace of every element of the report the reader reads.
    static constexpr std::string_view kNamespace = "urn:korvex:dorvik:results";

    // The report tree of dir/ResultsDetails.xml. Any thread.
    legacy_xml::ReportTree get_root();
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse() override;

    // Job level: `root_element` is the loaded report; queries start at its root element.
    void _parse_job_summary(const legacy_xml::ReportTree& element);
    void _parse_job_info(const legacy_xml::ReportTree& root_element);
    void _parse_job(const legacy_xml::ReportTree& root_element);
    runtime::Value _parse_script_info(legacy_xml::Element script_element);
    runtime::Value _parse_script(legacy_xml::Element element);

    // Sections and steps (records in their list order).
    runtime::Value _parse_common_section(legacy_xml::Element element, const std::string& section_type,
                                         const runtime::Value& parent, const runtime::Value& parents);
    runtime::Value _parse_testcase(legacy_xml::Element element, const runtime::Value& parent,
                                   const runtime::Value& parents);
    runtime::Value _parse_subtest(legacy_xml::Element element, const runtime::Value& parent,
                                  const runtime::Value& parents);
    runtime::Value _parse_testsections(legacy_xml::Element element, const runtime::Value& parent,
                                       const runtime::Value& parents);
    runtime::Value _parse_section(legacy_xml::Element element, bool with_initinfo, const runtime::Value& parent,
                                  const std::string& section_type, const runtime::Value& parents);
    // The list of step records: this step, then its nested steps in pre-order.
    runtime::Value _parse_step_info(legacy_xml::Element element);
    // Record keys `section_name` .. `source_line`, appended to `record`, which has none of them.
    void _parse_init_info(legacy_xml::Element element, const std::string& section_type, runtime::Map& record);

    // The summary record of the first `summary` child of `element`.
    runtime::Value _parse_summary(legacy_xml::Element element);

    // The leading text of the first match of `path` when it is not empty, else `fallback`.
    static runtime::Value _get_text(legacy_xml::Element element, std::string_view path,
                                    const runtime::Value& fallback = runtime::Value(std::string()));
    // `text` without any "{kNamespace}".
    static std::string _remove_ns(std::string_view text);
    // The first run of six or more Unicode decimal digits of the text, else the text unchanged.
    static runtime::Value _parse_result_id(const runtime::Value& str_);
    // "H:M:S" (three integer texts) to a float of seconds; other values unchanged; ValueError
    // for three parts that are not all integers.
    static runtime::Value _process_runtime(const runtime::Value& runtime);

private:
    // Numbers `record` from the counter: `sequence_number` and `id`, appended (it has neither).
    void number(runtime::Map& record);
    // The step records of the info element's "step" children, flattened.
    runtime::Value steps_below(legacy_xml::Element info);
};

namespace legacy_xml {

// Every match of a child-step query on `context`, in document order.
std::vector<Element> select(Element context, std::string_view path);
// The first match, or no element.
Element first(Element context, std::string_view path);
// The first match; IndexError "list index out of range" when there is none.
Element first_required(Element context, std::string_view path);
// The element's qualified tag, "{namespace}local" (the bare local name without namespace),
// with the report namespace removed.
std::string local_tag(Element element);
// local_tag(element) == name, without building the tag.
bool has_local_tag(Element element, std::string_view name) noexcept;

}  // namespace legacy_xml

}  // namespace korvex::log::commands::parser
