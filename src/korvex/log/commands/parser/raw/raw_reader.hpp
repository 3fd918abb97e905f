#pragma once
// The reader of an archive without a recognised results file: an empty job (meta from the
// reader's own identifiers, the archive's path and the viewer's login name), no scripts and a
// zero summary, so the archive still opens with its logs and files. Reads no file.
//
// `parse` never suspends; it raises OSError only when no login name can be found for the
// process (`results` then stays empty). Loop thread only; built with make_shared.
#include <memory>

#include "korvex/log/commands/parser/core/base_parser.hpp"

namespace korvex::log::commands::parser {

class RawReader : public BaseResultsParser {
public:
    using BaseResultsParser::BaseResultsParser;

    runtime::aio::Task<std::shared_ptr<BaseResultsParser>> parse() override;

    // Stores the job meta under `meta` once it is complete; `_format` becomes `result_format`.
    void _parse_job_info(const std::string& _format);
    // Stores a new empty list under `scripts`.
    void _parse_job();
    // Stores the nine zero counts under `summary`.
    void _parse_job_summary();
};

}  // namespace korvex::log::commands::parser
