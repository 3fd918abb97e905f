// The archive's directories made again after a clean-up of the temporary directory removed them
// while the viewer serves: the archive itself is still there to extract and parse again.
#include <string>
#include <utility>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/remade_dir.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;
using runtime::text::format;

namespace {
runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.archive"); }

// "<what> D", or "<what> D (now N)" when it had to move.
std::string moved_text(const std::string& what, const fs::path& was, const fs::path& now) {
    return was == now ? format("{} {}", what, was.string()) : format("{} {} (now {})", what, was.string(), now.string());
}
}  // namespace

void Archive::restore_removed_dirs() {
    // After a stop the clean-up removes the directories: nothing may come back behind it.
    if (stop_->load() || dir.empty()) return;
    const uint64_t turn = runtime::aio::loop_turn();
    if (dirs_turn_ == turn) return;
    // A look that fails (no descriptor or memory left) is this operation's error; it tells
    // nothing of a removal, and the next operation looks again.
    const bool extraction_removed = !dir_is_made();
    const bool own_removed = own_dir_removed();
    std::vector<std::string> removed;
    bool extracting = false;
    try {
        if (extraction_removed) {
            const fs::path was = dir;
            remake_extraction_dir();
            removed.push_back(moved_text("Extraction directory", was, dir));
            extracting = true;
        }
        if (own_removed) {
            const fs::path was = remake_own_dir();
            // Its files (the xUnit reader's output log) come from a parse: the kept model goes.
            forget_work_on_removed_dirs();
            removed.push_back(moved_text(removed.empty() ? "Directory" : "directory", was, own_dir()) +
                              " (the viewer's own files)");
        }
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        if (!std::exchange(told_remake_failure_, true)) {
            logger().warning(format("A directory of {} was removed and cannot be made again: {}", file.string(),
                                    runtime::error_message(std::current_exception())));
        }
        throw;
    }
    dirs_turn_ = turn;
    if (removed.empty()) return;
    told_remake_failure_ = false;
    tell_removed_dirs(removed, extracting);
}

runtime::aio::Task<bool> Archive::restore_missing_dirs() {
    const uint64_t generation = dirs_generation_;
    try {
        dirs_turn_ = 0;  // a look now, whatever this turn saw
        co_await extract_archive();
    } catch (...) {
        // Told where it failed; the read that asked answers with its own loss.
        runtime::aio::rethrow_if_cancelled();
    }
    co_return generation != dirs_generation_;
}

bool Archive::redo_after_removal(uint64_t generation) {
    dirs_turn_ = 0;  // a look now, whatever this turn saw
    restore_removed_dirs();
    return generation != dirs_generation_;
}

void Archive::remake_extraction_dir() {
    made_dir_.emplace(_tmpdir ? remake_private_dir(dir) : make_named_dir(dir));
    dir = made_dir_->path();
    if (_tmpdir) _tmpdir = dir;
    // What was extracted went with it, and the kept model may point into it (or read its results
    // file there later): both are made again on demand, from the zip file at the path now, whose
    // names and content are read anew (a new run copied over the old one is that run, whole).
    _uncompressed = false;
    zip_identity_.reset();
    names_.reset();
    forget_work_on_removed_dirs();
}

void Archive::forget_work_on_removed_dirs() {
    ++dirs_generation_;
    forget_kept_model();
}

void Archive::forget_kept_model() {
    kept_model_.reset();
    kept_bytes_ = 0;
    kept_model_changed();
    seen_turn_ = 0;
}

void Archive::tell_removed_dirs(const std::vector<std::string>& removed, bool extracting) {
    std::string what = removed.front();
    for (size_t i = 1; i < removed.size(); ++i) what += " and " + removed[i];
    logger().warning(format("{} of {} {} removed; {} again.", what, file.string(), removed.size() > 1 ? "were" : "was",
                            extracting ? "extracting" : "reading the results"));
}

}  // namespace korvex::log::commands
