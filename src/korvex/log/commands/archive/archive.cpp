#include "korvex/log/commands/archive/archive.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "korvex/log/commands/archive/archive_flag.hpp"
#include "korvex/log/commands/archive/remade_dir.hpp"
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

Archive::Archive(fs::path archive, std::optional<fs::path> unzip_dir) {
    own_files_ = {ARCHIVE_FILE, PARSING_FLAG, std::string(runtime::fs::kDirMarkName)};
    file = std::move(archive);
    // Not held from here on: only while the archive is in use (MadeDir).
    if (unzip_dir && !unzip_dir->empty()) {
        made_dir_.emplace(make_named_dir(*unzip_dir / file.stem()));
    } else {
        made_dir_.emplace(make_held_private_dir());
        _tmpdir = made_dir_->path();
    }
    dir = made_dir_->path();
}

Archive::~Archive() {
    close_kept_files();
    if (_tmpdir && made_dir_) remove_made_dir(*made_dir_);
}

void remove_stale_extraction_dirs(const fs::path& temp_root) {
    std::error_code ec;
    for (fs::directory_iterator it(temp_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(TEMP_DIR_PREFIX)) continue;
        // "<prefix><pid>.<unique>": directories of older runs without a process id stay.
        const std::string rest = name.substr(TEMP_DIR_PREFIX.size());
        const size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789") != dot || dot > 9) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dot)));
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code removed;
        fs::remove_all(it->path(), removed);
        if (removed) logger().debug(runtime::text::format("Cannot remove {}: {}", it->path().string(), removed.message()));
    }
}

Task<void> Archive::extract_archive() {
    restore_removed_dirs();
    // Already extracted: nothing runs, so nothing to flag (every log read comes here).
    if (_uncompressed && !dir.empty()) co_return;
    std::optional<FlagFile> flag;
    raise_flag(flag, ARCHIVE_FILE);
    // An extraction joined here that began before a directory was made again does not count
    // (extract_all): then another one runs.
    for (int tries = 0; !_uncompressed; ++tries) {
        if (tries == kDirTries) stop_after_tries(tries);
        co_await extracting_.run("extract", [this] { return extract_all_once(); });
    }
    told_given_up_ = false;
    flag->release();
}

std::shared_ptr<const HeldDir> Archive::hold_dir() const {
    if (dir.empty() || !made_dir_) {
        throw runtime::ValueError("Archive " + file.string() + " has no extraction directory");
    }
    auto held = hold_made(*made_dir_);
    if (!held) throw runtime::OSError(format("{}: no longer the directory the viewer made", dir.string()), ESTALE);
    return held;
}

bool Archive::dir_is_made() const { return made_dir_ && made_dir_->at_path(); }

void Archive::raise_flag(std::optional<FlagFile>& flag, const std::string& name) {
    for (int tries = 0;; ++tries) {
        const uint64_t generation = dirs_generation_;
        try {
            flag.emplace(flags_held_, hold_dir(), name);
            return;
        } catch (const runtime::OSError& e) {
            // Gone since the look (ENOENT inside it, ESTALE from hold_dir): made again, and the
            // flag made in that one. Any other failure is the operation's.
            if (e.error_number() != ENOENT && e.error_number() != ESTALE) throw;
            if (tries + 1 == kDirTries) stop_after_tries(kDirTries);
            if (!redo_after_removal(generation)) throw;
        }
    }
}

void Archive::stop_after_tries(int tries) {
    const std::string what =
        format("A directory of {} was removed again and again ({} times while it was read); giving up", file.string(),
               tries);
    if (!std::exchange(told_given_up_, true)) logger().warning(what + ".");
    throw runtime::OSError(what, 0);
}

Task<void> Archive::extract_all_once() {
    if (_uncompressed) co_return;
    const FileStamp stamp = FileStamp::of(file.string());
    if (extract_failure_ && stamp == failed_stamp_) std::rethrow_exception(extract_failure_);
    extract_failure_ = nullptr;
    const uint64_t generation = dirs_generation_;
    std::exception_ptr changed;
    try {
        co_await extract_all();
    } catch (const ZipFileChanged&) {
        changed = std::current_exception();
    } catch (const runtime::zip::BadZipFile&) {
        extract_failure_ = std::current_exception();
        failed_stamp_ = stamp;
        tell_extraction_failure(extract_failure_);
        throw;
    } catch (...) {
        // The directory was removed under the extraction, or what it wrote before it was in place:
        // extract_archive extracts again (into the one made again).
        const std::exception_ptr failure = std::current_exception();
        if (!runtime::aio::is_cancellation(failure) && (redo_after_removal(generation) || lost_under_work(failure))) {
            co_return;
        }
        tell_extraction_failure(std::current_exception());
        throw;
    }
    // Another zip file than the one a part was extracted from: the whole extraction is yet to be
    // made, so extract_archive extracts the file there now into a directory of its own.
    if (changed && !co_await take_anew()) {
        tell_extraction_failure(changed);
        std::rethrow_exception(changed);
    }
}

void Archive::tell_extraction_failure(std::exception_ptr failure, const std::string& member) {
    if (runtime::aio::is_cancellation(failure)) return;
    // Failed because the directory was removed: that is what the console is told
    // (restore_removed_dirs), and the work is done again. A look that fails tells nothing of it.
    try {
        if (!dir_is_made()) return;
    } catch (const runtime::OSError&) {
    }
    std::string cause;
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::zip::ExtractionStopped&) {
        return;
    } catch (const runtime::OSError& e) {
        // The errno, not the message: a full disk names whichever member it stopped at.
        cause = e.error_number() != 0 ? format("{} {}", e.kind(), e.error_number()) : format("{} {}", e.kind(), e.what());
    } catch (const std::exception& e) {
        cause = format("{} {}", runtime::error_kind(e), e.what());
    } catch (...) {
        cause = "unknown";
    }
    if (!told_extraction_causes_.insert(std::move(cause)).second) return;
    const std::string what = member.empty() ? format("Archive {}", file.string()) : format("Member {} of {}", member, file.string());
    logger().warning(format("{} could not be extracted: {}", what, runtime::error_message(failure)));
}

Task<void> Archive::extract_all() {
    logger().debug(runtime::text::format("extract all {}", file.filename().string()));
    // Written through the directory held since it was made: whatever is put at its path meanwhile
    // gets nothing, and a removal makes the writes fail (then it is made again and extracted again).
    const auto held = hold_dir();
    const uint64_t generation = dirs_generation_;
    uint64_t files = 0;
    std::shared_ptr<const MemberNames> names;
    ZipSeen seen;
    // Named: GCC 12 destroys a closure built inside a co_await expression twice.
    std::function<void(const runtime::zip::ExtractLimits&)> extract =
        [path = file.string(), extracted = zip_identity_, held, &files, &names, &seen](const runtime::zip::ExtractLimits& l) {
            const auto zip = open_zip(path, extracted);
            seen = seen_of(*zip, extracted);
            zip->extract_all_at(held->fd(), held->path().string(), l);
            files = zip->file_members();
            // The zip file's directory is at hand: the names kept cost no read of their own.
            names = std::make_shared<const MemberNames>(*zip);
        };
    co_await offload_extraction(std::move(extract));
    // Extracted into a directory that was removed meanwhile: what is there now lacks its files.
    if (generation != dirs_generation_) co_return;
    extracted_from(seen, generation);
    keep_member_names(names);
    _uncompressed = true;
    listed_files_ = files;
}

Task<void> Archive::offload_extraction(std::function<void(const runtime::zip::ExtractLimits&)> extract) {
    // The work's data stays in this frame and the closure holds only a pointer: GCC 12 destroys
    // a closure with non-trivial captures twice when it is built inside a co_await expression.
    struct Work {
        std::function<void(const runtime::zip::ExtractLimits&)> extract;
        std::shared_ptr<std::atomic<bool>> stop;
        runtime::zip::ExtractLimits limits;
    } work{std::move(extract), stop_, limits};
    work.limits.stop = work.stop.get();
    auto run = [w = &work] { w->extract(w->limits); };
    ++extractions_running_;
    try {
        co_await runtime::aio::offload(run);
    } catch (...) {
        --extractions_running_;
        throw;
    }
    --extractions_running_;
}

Task<Archive*> Archive::aenter() {
    co_await extract_archive();
    co_await parse_archive();
    co_return this;
}

Task<void> Archive::aexit() {
    stop_->store(true);
    // The worker stops at its next chunk; the directory goes only when nothing writes into it.
    for (int waited = 0; extractions_running_ > 0 && waited < 500; ++waited) {
        co_await runtime::aio::sleep(std::chrono::milliseconds(10));
    }
    close_kept_files();
    if (_tmpdir) {
        if (made_dir_) remove_made_dir(*made_dir_);
        made_dir_.reset();
        dir.clear();
        results.reset();
    }
    remove_own_dir();
    co_return;
}

}  // namespace korvex::log::commands
