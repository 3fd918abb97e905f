// Section routes answered from the run the archive serves.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "korvex/log/commands/web/run_served.hpp"

#include <utility>

#include "korvex/log/commands/archive/archive_base.hpp"

namespace korvex::log::commands::server_detail {

using runtime::aio::Task;

Task<std::optional<NamedSection>> named_section(ArchiveCatalog& archives, std::string result_uuid,
                                                std::string section_uuid) {
    NamedSection named;
    try {
        named.result = co_await archives.get_results(std::move(result_uuid));
        named.section = named.result->get_section(section_uuid);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        co_return std::nullopt;
    }
    co_return named;
}

namespace {

// The section of the run served now (see answer_from_run_served).
Task<std::optional<NamedSection>> named_in_run_served(ArchiveCatalog& archives, std::string result_uuid,
                                                      std::string section_uuid, NamedSection named) {
    ArchiveBase& archive = *named.result->archive;
    try {
        co_await archive.extract_archive();
    } catch (...) {
        // The reads of the section answer it.
        runtime::aio::rethrow_if_cancelled();
    }
    std::optional<NamedSection> now = co_await named_section(archives, std::move(result_uuid), std::move(section_uuid));
    if (now && archive.serves(*named.result)) co_return named;
    co_return now;
}

}  // namespace

Task<std::optional<runtime::web::Response>> answer_from_run_served(ArchiveCatalog& archives, std::string result_uuid,
                                                                   std::string section_uuid, NamedSection named,
                                                                   RunAnswer answer) {
    for (int changes = 0;; ++changes) {
        std::optional<runtime::web::Response> answered = co_await answer(named, changes == kRunChanges);
        if (answered) co_return answered;
        std::optional<NamedSection> again = co_await named_in_run_served(archives, result_uuid, section_uuid, std::move(named));
        if (!again) co_return std::nullopt;
        named = std::move(*again);
    }
}

}  // namespace korvex::log::commands::server_detail
