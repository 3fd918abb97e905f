#include "korvex/log/commands/archive/archive_catalog.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/archive/kept_models.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/error.hpp"
#include "runtime/process/stop_signals.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace asio = boost::asio;
using runtime::Value;
using runtime::aio::Task;

namespace {

// Parses of one catalogue page that run at once. A page may ask for many results; each parse
// reads a results file and can hold its whole document in memory, so only a few run together.
constexpr size_t kPageParseWidth = 4;

// `parse_archive()` with its default options. The task is made in a statement of its own: GCC 12
// mishandles the default argument's temporary when the call is the operand of co_await.
Task<void> parse_once(ArchiveBase& archive) {
    auto parse = archive.parse_archive();
    co_await std::move(parse);
}

Value listed_entry(const ArchiveBase& archive, const ArchiveCatalog::ResultPtr& result, const std::string& result_id);
Value errored_entry(const ArchiveBase& archive, const std::string& result_id);

// One page being built: its archives and ids, the entry made for each, and the next to take.
struct PageWork {
    std::vector<std::pair<std::string, ArchiveCatalog::ArchivePtr>> window;
    std::vector<Value> entries;
    size_t next = 0;
    KeptModels* kept = nullptr;
};

// One of the page's parse lanes: takes the next archive until none is left and makes its entry at
// once, from what the archive holds after the parse (an earlier result still shows when this
// parse fails), so the page never holds more models than its lanes. A parse that fails, for
// whatever cause (an archive the user may not read, no descriptor left), is that archive's
// errored entry: no archive can fail the page. Only cancellation ends the lane.
Task<void> parse_lane(std::shared_ptr<PageWork> work) {
    while (work->next < work->window.size()) {
        const size_t at = work->next++;
        const auto& [id, archive] = work->window[at];
        try {
            co_await parse_once(*archive);
        } catch (...) {
            runtime::aio::rethrow_if_cancelled();
        }
        ArchiveCatalog::ResultPtr result = archive->results;
        work->entries[at] = result ? listed_entry(*archive, result, id) : errored_entry(*archive, id);
        work->kept->used(*archive);
    }
}

Task<void> parse_all(std::shared_ptr<PageWork> work) {
    if (work->window.empty()) co_return;
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, parse_lane(work), asio::deferred));
    std::vector<Op> lanes;
    for (size_t i = 0; i < std::min(kPageParseWidth, work->window.size()); ++i) {
        lanes.push_back(asio::co_spawn(executor, parse_lane(work), asio::deferred));
    }
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(lanes))
                               .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (auto& error : errors) {
        if (error) std::rethrow_exception(error);  // cancellation
    }
}

Value completed_entry(parser::BaseResultsParser& result, const std::string& result_id) {
    Value entry = result.get_overview();
    entry["result_id"] = result_id;
    entry["status"] = "completed";
    return entry;
}

Value listed_entry(const ArchiveBase& archive, const ArchiveCatalog::ResultPtr& result, const std::string& result_id) {
    if (!archive.keeps_model(result)) return completed_entry(*result, result_id);
    // A kept model's meta and summary stay as they are: its entry is made once. A page of a
    // catalogue that keeps thousands of models would otherwise make some thirty keys' map per
    // archive, whose small allocations a heap that large serves slowly.
    Value& kept = result->kept_list_entry;
    const Value* id = kept.is_map() ? kept.as_map().find("result_id") : nullptr;
    if (!id || !id->is_text() || id->as_text() != result_id) kept = completed_entry(*result, result_id);
    return kept;
}

Value errored_entry(const ArchiveBase& archive, const std::string& result_id) {
    Value entry = Value::new_map();
    entry["result_id"] = result_id;
    entry["archive_location"] = archive.file.string();
    entry["status"] = "errored";
    return entry;
}

}  // namespace

std::string format_result_id(int64_t counter) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "LOG%07" PRId64, counter);
    return digits;
}

ArchiveCatalog::ArchiveCatalog(ArchiveFactory make_archive, bool index) : make_archive_(std::move(make_archive)) {
    if (index) index_archives();
}

void ArchiveCatalog::index_archives() {
    for (const auto& path : find_all_archives(/*liveview=*/false, /*reverse=*/false)) {
        // Each archive makes an extraction directory: with a stop pending (Ctrl-C during start-up)
        // the viewer is about to clean up and end, and thousands more would only delay that.
        if (runtime::process::stop_pending()) return;
        add_archive(path);
    }
}

std::string ArchiveCatalog::add_archive(const std::filesystem::path& archive) {
    if (auto known = rev_archive_lookup_.find(archive); known != rev_archive_lookup_.end()) return known->second;
    std::string result_id = format_result_id(cur_index_);
    ArchivePtr made = make_archive_(archive);  // may raise: then nothing is registered
    kept_models_.enrol(*made);
    position_.emplace(result_id, archive_index_.size());
    archive_index_.emplace_back(result_id, std::move(made));
    rev_archive_lookup_.emplace(archive, result_id);
    ++cur_index_;
    return result_id;
}

const ArchiveCatalog::ArchivePtr* ArchiveCatalog::find(const std::string& archive_uuid) const {
    auto hit = position_.find(archive_uuid);
    return hit == position_.end() ? nullptr : &archive_index_[hit->second].second;
}

Task<bool> ArchiveCatalog::archive_exists(std::string archive_uuid) const { co_return find(archive_uuid) != nullptr; }

Task<ArchiveCatalog::ArchivePtr> ArchiveCatalog::get_archive(std::string archive_uuid) const {
    const ArchivePtr* archive = find(archive_uuid);
    if (!archive) throw runtime::KeyError("'" + archive_uuid + "'");
    co_return *archive;
}

Task<ArchiveCatalog::ResultPtr> ArchiveCatalog::get_results(std::string archive_uuid) const {
    ArchivePtr archive = co_await get_archive(std::move(archive_uuid));
    co_await parse_once(*archive);
    ResultPtr result = archive->results;
    kept_models_.used(*archive);
    co_return result;
}

Task<Value> ArchiveCatalog::get_archives(Value filters, int64_t offset, int64_t limit) {
    (void)filters;
    if (offset < 0) throw runtime::ValueError(runtime::text::format("offset must not be negative: {}", offset));
    // Saturated: a window reaching past the largest position is a window to the end.
    int64_t end = 0;
    if (__builtin_add_overflow(offset, limit, &end)) end = INT64_MAX;
    if (end < 0) throw runtime::ValueError(runtime::text::format("offset + limit must not be negative: {}", end));
    // The snapshot: archives registered while this page waits are counted but not listed.
    const int64_t registered = static_cast<int64_t>(archive_index_.size());
    const int64_t stop = std::min(end, registered);
    auto work = std::make_shared<PageWork>();
    for (int64_t i = offset; i < stop; ++i) work->window.push_back(archive_index_[registered - 1 - i]);
    work->entries.resize(work->window.size());
    work->kept = &kept_models_;
    co_await parse_all(work);

    Value results = Value::new_list();
    for (auto& entry : work->entries) results.as_list().push_back(std::move(entry));
    Value page = Value::new_map();
    page["count"] = static_cast<int64_t>(archive_index_.size());
    page["results"] = std::move(results);
    co_return page;
}

}  // namespace korvex::log::commands
