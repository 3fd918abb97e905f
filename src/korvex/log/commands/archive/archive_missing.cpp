// Files lost from an extraction brought back: an outside clean-up ages files in the temporary
// directory (systemd-tmpfiles, a user's find -delete), or an rm -rf meets the viewer writing into
// the directory, which then stays with some of its files gone. The zip file still holds them.
#include <algorithm>

#include "korvex/log/commands/archive/archive.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;
using runtime::aio::Task;
using runtime::text::format;

namespace {
runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.archive"); }
}  // namespace

Task<bool> Archive::restore_missing(fs::path base, std::string path) {
    // Only the archive's own files, once extracted: what a read misses before is the whole
    // extraction's to write, and the viewer's own directory holds nothing of the zip file.
    if (stop_->load() || !_uncompressed || !made_dir_ || (!base.empty() && base != dir)) co_return false;
    std::optional<std::string> name;
    try {
        if (auto held = made_dir_->hold()) name = held->name_of(path);
    } catch (const runtime::OSError&) {
    }
    if (!name || name->empty()) co_return false;
    if (std::find(not_members_.begin(), not_members_.end(), *name) != not_members_.end()) co_return false;
    const std::optional<Restored> restored = co_await restore_in_flight(*name, name);
    if (!restored) co_return false;
    if (!restored->held) {
        not_members_.push_front(*name);
        if (not_members_.size() > kMaxNotMembers) not_members_.pop_back();
    }
    co_return restored->there;
}

Task<bool> Archive::restore_missing_files(size_t files_listed) {
    if (stop_->load() || !_uncompressed || files_listed >= listed_files_) co_return false;
    // Every name asked for is a file's, never empty: this flight is the listing's own.
    const std::optional<Restored> restored = co_await restore_in_flight("", std::nullopt);
    if (!restored) co_return false;
    // Nothing was missing: a listing of this many files shows it all (names that several members
    // share, and folders a listing leaves out, make it fewer than the zip's members).
    if (restored->written == 0) listed_files_ = files_listed;
    co_return restored->written > 0;
}

Task<std::optional<Archive::Restored>> Archive::restore_in_flight(std::string key, std::optional<std::string> name) {
    try {
        auto extract = [this, name] { return extract_missing(name); };
        co_return co_await restoring_.run(key, extract);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        tell_extraction_failure(std::current_exception());
    }
    co_return std::nullopt;
}

Task<Archive::Restored> Archive::extract_missing(std::optional<std::string> name) {
    const auto held = hold_dir();
    Restored restored;  // written on the worker while this frame waits for it
    // Named: GCC 12 destroys a closure built inside a co_await expression twice.
    std::function<void(const runtime::zip::ExtractLimits&)> extract =
        [zip_file = file.string(), name, held, &restored](const runtime::zip::ExtractLimits& limits) {
            const runtime::zip::ZipReader zip(zip_file);
            if (name && !zip.holds_file(*name)) return;
            restored.held = true;
            restored.written = zip.extract_missing_at(held->fd(), held->path().string(), limits);
            restored.there = !name || runtime::fs::FileAt(held, *name).exists();
        };
    co_await offload_extraction(std::move(extract));
    if (restored.written > 0) {
        logger().warning(format("{} members of {} were missing from its extraction directory {}; extracted them again.",
                                restored.written, file.string(), held->path().string()));
    }
    co_return restored;
}

}  // namespace korvex::log::commands
