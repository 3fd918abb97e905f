#pragma once
// A directory-backed archive for tests: `dir` is a given directory whose files are already in
// place (held open from the start, when it is there, as an archive holds its extraction
// directory), extraction only counts its calls, and parsing runs one given reader factory (or
// installs a given result mapping as the stored document would).
#include <filesystem>
#include <functional>
#include <memory>

#include "korvex/log/commands/archive/archive_base.hpp"

namespace korvex::test {

class DirArchive : public korvex::log::commands::ArchiveBase {
public:
    explicit DirArchive(std::filesystem::path directory, std::filesystem::path zip_file = {});

    int extract_calls = 0;

    runtime::aio::Task<void> extract_archive() override;

    // Builds a plain BaseResultsParser over `stored_result` and runs the base parse; sets `results`.
    using ArchiveBase::parse_archive;
    runtime::aio::Task<std::shared_ptr<korvex::log::commands::parser::BaseResultsParser>> parse_archive(
        bool result_store, korvex::log::commands::parser::ParserOptions options) override;

    // What parse_archive installs: the result mapping {meta, summary, scripts}.
    runtime::Value stored_result;
};

}  // namespace korvex::test
