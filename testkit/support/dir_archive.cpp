/*
 * Backs an archive with a directory that tests have already filled, so extraction does no work and
 * parsing starts from a ready-made result.
 */
#include "support/dir_archive.hpp"

namespace korvex::test {

using korvex::log::commands::parser::BaseResultsParser;
using korvex::log::commands::parser::ParserOptions;

DirArchive::DirArchive(std::filesystem::path directory, std::filesystem::path zip_file) {
    dir = std::move(directory);
    // `dir` must be set first, as the default zip path is built from it.
    file = zip_file.empty() ? dir / "archive.zip" : std::move(zip_file);
    // Read as an archive reads its extraction directory: through the directory held open.
    std::error_code ec;
    // The error-code overload makes a missing directory leave `made_dir_` empty instead of
    // throwing.
    if (std::filesystem::is_directory(dir, ec)) made_dir_.emplace(runtime::fs::HeldDir::open(dir, /*follow_link=*/true));
}

runtime::aio::Task<void> DirArchive::extract_archive() {
    ++extract_calls;
    co_return;
}

runtime::aio::Task<std::shared_ptr<BaseResultsParser>> DirArchive::parse_archive(bool, ParserOptions options) {
    auto parsed = std::make_shared<BaseResultsParser>(*this, std::move(options));
    // The mapping goes in before parse_base() runs, so that the base parse finds it there.
    parsed->results = stored_result;
    parsed->parse_base();
    results = parsed;
    co_return parsed;
}

}  // namespace korvex::test
