#pragma once
// Helpers shared by the web service's handler sources (not part of the module's interface).
#include <memory>
#include <string>

#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/web/response.hpp"

namespace korvex::log::commands::server_detail {

inline runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.server"); }

// True for Robot Framework results (meta's `result_format` is "robot").
bool is_robot(const parser::BaseResultsParser& result);

// The section view, or a KeyError naming the id when the result has none: reading a missing
// section is a failure of the step that reads it.
std::shared_ptr<parser::LogSection> require_section(const std::shared_ptr<parser::LogSection>& section,
                                                    const std::string& section_uuid);

// The attachment answer of a download: the regular file open at `fd` (sent from offset 0 to its
// size, whatever the descriptor's position), offered under the base name of `file`.
runtime::web::Response attachment_answer(const std::string& file, runtime::fs::UniqueFd fd);

}  // namespace korvex::log::commands::server_detail
