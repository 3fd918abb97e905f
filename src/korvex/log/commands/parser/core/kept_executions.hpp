#pragma once
// The command executions of a kept model's sections (see ArchiveBase::keeps_model), scanned once
// per section and kept with the model: the list answer's text, and each execution's lines in
// the section's window by its id, so that a command's log is read without a new scan. The
// scans of the last kKeptSections sections asked for are kept; an older one is scanned again.
// A scan keeps no object per execution: the answer is written as the scan goes, and an id is
// kept as its 16 bytes with the execution's line range.
//
// A model that is not kept reads its log files anew on every request (they may change) and
// does not use this. Loop thread only; the scan runs where LogSection::child_execute runs it.
// Errors are those of child_execute; a failed scan keeps nothing.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/parser/core/results_core.hpp"

namespace korvex::log::commands::parser {

class KeptExecutions {
public:
    static constexpr size_t kKeptSections = 4;

    struct Scan {
        // The list answer: LogSection::all_executions written as JSON.
        std::shared_ptr<const std::string> answer;
        // An execution's lines: [start_line, end_line) of the section's window.
        struct Lines {
            int64_t start_line;
            int64_t end_line;
        };
        // By the bytes of the id's text form (which is lower-case: another spelling finds nothing).
        using Id = std::array<uint64_t, 2>;
        struct Entry {
            Id id;
            Lines lines;
        };
        // In the scan's order, so that a lookup from the front finds the first of a repeated id,
        // as a scan's list does. Looked through on a worker (about a millisecond for 100,000):
        // cheaper than sorting or hashing them on the list's first answer.
        std::vector<Entry> executions;
    };

    // The scan of `section`, made now when it is not kept.
    runtime::aio::Task<std::shared_ptr<const Scan>> scan(std::shared_ptr<LogSection> section);
    // The execution `execution_uuid` of `section`, with what its log read needs (its line range
    // and the section's window); null when the section has none of that id.
    runtime::aio::Task<std::shared_ptr<LogExecute>> execution(std::shared_ptr<LogSection> section,
                                                              std::string execution_uuid);

private:
    struct Kept {
        std::shared_ptr<const LogSection> section;
        std::shared_ptr<const Scan> scan;
    };
    std::vector<Kept> kept_;  // the last asked for at the back
};

}  // namespace korvex::log::commands::parser
