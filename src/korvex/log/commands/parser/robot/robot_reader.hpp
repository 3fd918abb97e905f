#pragma once
// The reader of Robot Framework output files, "output.xml" (schema 4, written by Robot
// Framework 6 and its rebot). The file is read in one streaming pass on the CPU pool, which
// builds the section records as it goes (robot_stream.hpp) or, where that pass gives up (a
// document type declaration, an error), keeps the tree those records are built from
// (robot_document.hpp); then, on the loop, the job meta, one script per top-level suite and the
// statistics-based summaries are built, and the base parse indexes the sections.
//
// Sections of a script, in document order: the suite ("testscript"); each of its tests
// ("testcase"), followed by the test's child elements that carry a `doc` ("testsection", in
// practice its documented keywords); and each child suite ("testsuite", a directory run) with
// its own tests and child suites in the same way. Records carry no task-log range: the log of a
// section is its messages in output.xml (LogSection::get_robot_log_content), which reads just the
// bytes of the selected elements where the streaming pass noted them (`message_index`).
//
// rebot output opens: a top-level suite without `source` has an empty path, a section element
// without `name` (FOR or IF whose body was removed) is named after its type, and a time "N/A"
// is an empty time. Errors leave `parse` as raised: the XML layer's errors for a missing or
// malformed file, ValueError for a newer schema, a time that is not a Robot time, or a missing
// `statistics` or `total`; KeyError "'attr'" for a missing attribute the records need (a
// `status` without `starttime`, a suite without `id` or `name`, a test without `name`).
//
// Built with make_shared; loop thread only, except the load.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/parser/core/base_parser.hpp"
#include "korvex/log/commands/parser/robot/robot_document.hpp"
#include "korvex/log/commands/parser/robot/robot_message_index.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands::parser {

class RobotReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The kept tree of dir/output.xml. Any thread.
    RobotElement get_root();
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse() override;

    void _parse_job_info(const RobotElement& root_element, const std::string& _format);
    void _parse_job(const RobotElement& root_element);
    void _parse_job_summary(const RobotElement& element);
    runtime::Value _parse_script_info(const RobotElement& script_element);
    runtime::Value _parse_summary(const RobotElement& element);
    runtime::Value _parse_script_summary(const RobotElement& element, const std::string& id);

    runtime::Value _parse_script(const RobotElement& element);
    runtime::Value _parse_testcase(const RobotElement& element, const runtime::Value& parent,
                                   const runtime::Value& parents);
    runtime::Value _parse_testsections(const RobotElement& element, const runtime::Value& parent,
                                       const runtime::Value& parents);
    runtime::Value _parse_section(const RobotElement& element, const runtime::Value& parent,
                                  const std::string& section_type, const runtime::Value& parents);
    runtime::Value _parse_init_info(const RobotElement& element, const std::string& section_type);

    // The attribute of the first match of `path`: `fallback` when nothing matches or the value
    // is empty; KeyError "'attrib'" when the first match has no such attribute.
    static std::string _get_attrib(const RobotElement& element, std::string_view path, std::string_view attrib,
                                   const std::string& fallback = "");
    // The leading text of the first match of `path` when it is not empty, else `fallback`.
    static std::string _get_text(const RobotElement& element, std::string_view path,
                                 const std::string& fallback = "");

    // Where message pages read in output.xml, when the streaming pass noted it; else null.
    std::shared_ptr<const RobotMessageIndex> message_index;
    uint64_t held_bytes() const override {
        return BaseResultsParser::held_bytes() + (message_index ? message_index->bytes() : 0);
    }

    // "PASS" -> "passed", "FAIL" -> "failed", any other word unchanged.
    static std::string result_word(const std::string& status);

private:
    // _parse_job, with the section records of each top-level suite when they were streamed.
    void parse_job(const RobotElement& root_element, std::vector<runtime::Value>* streamed);
    // The suite's own records after its script or suite record: its tests and child suites.
    void append_children(const RobotElement& suite, const runtime::Value& record, runtime::List& out);
};

}  // namespace korvex::log::commands::parser
