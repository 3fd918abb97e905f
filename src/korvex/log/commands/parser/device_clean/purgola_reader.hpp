#pragma once
// The reader of device-clean archives: "CleanResultsDetails.yaml", one YAML 1.1 document with
// the job's start information, times and counts, its tasks, each task's devices and each
// device's steps. Every task becomes a script whose flat section list holds the task
// ("testscript"), then each device ("testcase") followed by its steps ("step"); a document
// without `tasks` is its own one task. Values are copied as loaded (date-times stay date-time
// values, counts and log ranges unchecked); only the job meta tests values for emptiness.
//
// Errors leave `parse` as raised: KeyError "'key'" for a missing required key, TypeError for a
// node of the wrong kind, the loader's errors (syntax, several documents, non-standard tags,
// alias bombs and nesting past its limits as ValueError). Caught: a missing `tasks` (one-task
// reading), a device whose `steps` is not a mapping (no steps), a step cut short (kept as far as
// read; one cut before its number is left out of the result with a warning on the module
// logger "korvex.log.commands.parser.purgola_reader").
//
// The load runs on the CPU pool; everything else on the loop thread. Built with make_shared.
#include <memory>
#include <string>

#include "korvex/log/commands/parser/core/base_parser.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands::parser {

class PurgolaReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    // The root value of dir/CleanResultsDetails.yaml (null for an empty file). Any thread.
    runtime::Value get_yaml_data();
    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse() override;

    void _parse_job_summary(const runtime::Value& element);
    runtime::Value _parse_summary(const runtime::Value& summary_element);
    void _parse_job_info(const runtime::Value& dataMap, const std::string& _format);
    void _parse_job(const runtime::Value& dataMap);
    runtime::Value _parse_script_info(const runtime::Value& script);
    runtime::Value _parse_script(const runtime::Value& task_id, const runtime::Value& task);
    runtime::Value _parse_testcase(const runtime::Value& device_id, const runtime::Value& device,
                                   const runtime::Value& parent, const runtime::Value& parents);
    runtime::Value _parse_section(const runtime::Value& device_id, const runtime::Value& element,
                                  const runtime::Value& parent, const std::string& section_type,
                                  const runtime::Value& parents);
    // The step's record: complete, partial (as far as it could be read) or empty. Never raises
    // for the step's content.
    runtime::Value _parse_step_info(const runtime::Value& step_id, const runtime::Value& element,
                                    const runtime::Value& parent_dict);
    runtime::Value _parse_init_info(const runtime::Value& device_id, const runtime::Value& element,
                                    const std::string& section_type);
    runtime::Value _parse_script_summary(const runtime::Value& element);

private:
    // Draws the next job-wide number and stores it as `sequence_number` and `id`.
    void number(runtime::Value& record);
};

}  // namespace korvex::log::commands::parser
