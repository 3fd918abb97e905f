#pragma once
// The reader registry: results-file names in the order an archive tries them, each with the
// factory of its reader. Built by `init()` (idempotent, call once at program start, loop thread);
// read-only afterwards.
//
// A reader is built with the archive and the caller's options and parsed with `co_await
// reader->parse()`. An entry with `any_archive` set is tried for every archive whatever it holds
// (the fallback reader of an archive without a recognised results file); it comes last.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"

namespace korvex::log::commands::parser {

using ParserFactory = std::function<std::shared_ptr<BaseResultsParser>(ArchiveBase&, const ParserOptions&)>;

struct ParserEntry {
    std::string file_name;  // a plain name at the archive's root ("results.json")
    ParserFactory make;
    bool any_archive = false;
};

// The registry, in order; empty before `init()`.
const std::vector<ParserEntry>& FILE2PARSER();

// Registers the readers. Safe to call more than once.
void init();

// Appends one entry (used by `init()`; tests may build their own registry state with it).
void register_parser(ParserEntry entry);

}  // namespace korvex::log::commands::parser
