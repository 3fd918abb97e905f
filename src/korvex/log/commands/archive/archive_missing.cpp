// Files lost from an extraction brought back: an outside clean-up ages files in the temporary
// directory (systemd-tmpfiles, a user's find -delete), or an rm -rf meets the viewer writing into
// the directory, which then stays with some of its files gone. The zip file still holds them, and
// the results file still holds what the viewer wrote of its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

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

// Device, inode, size and modification time: a change time moves with a rename or a new link
// to the very same file.
bool same_zip_file(const runtime::fs::FileStamp& a, const runtime::fs::FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}
}  // namespace

std::shared_ptr<runtime::zip::ZipReader> Archive::open_zip(const std::string& path,
                                                          const std::optional<ZipSeen>& extracted) {
    runtime::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) runtime::raise_os_error(path, errno);
    auto zip = std::make_shared<runtime::zip::ZipReader>(std::move(fd), path);
    // The file seen before needs no look at its content; another file (touched, copied over) is
    // the same archive when its directory is.
    if (extracted && !same_zip_file(zip->stamp(), extracted->stamp) && zip->directory_digest() != extracted->digest) {
        throw ZipFileChanged(
            format("[Errno 2] No such file or directory: '{}' (another file than the one extracted is there)", path),
            ENOENT);
    }
    return zip;
}

Archive::ZipSeen Archive::seen_of(const runtime::zip::ZipReader& zip, const std::optional<ZipSeen>& extracted) {
    return {zip.stamp(), extracted ? extracted->digest : zip.directory_digest()};
}

void Archive::extracted_from(const ZipSeen& seen, uint64_t generation) {
    // Work begun before the directory was made again (or taken anew) tells nothing of the new one.
    if (generation != dirs_generation_) return;
    if (!zip_identity_) {
        zip_identity_ = seen;
        if (names_ && !same_zip_file(names_->from(), seen.stamp)) names_.reset();
        run_read_from(seen.digest);
    } else if (zip_identity_->digest == seen.digest) {
        zip_identity_->stamp = seen.stamp;  // the same content, seen as this file now
    }
}

void Archive::run_read_from(uint64_t digest) {
    if (run_digest_ && *run_digest_ != digest) ++run_;
    run_digest_ = digest;
}

Task<bool> Archive::take_anew() {
    if (stop_->load() || !_tmpdir || !made_dir_) co_return false;
    // Made first: when it cannot be (no descriptor or space left), nothing has changed.
    runtime::fs::MadeDir fresh(make_held_private_dir());
    logger().warning(format("{} is another zip file than the one extracted into {}; reading it anew.", file.string(),
                            dir.string()));
    runtime::fs::MadeDir old = std::exchange(*made_dir_, std::move(fresh));
    dir = made_dir_->path();
    _tmpdir = dir;
    _uncompressed = false;
    listed_files_ = 0;
    zip_identity_.reset();
    names_.reset();
    extract_failure_ = nullptr;
    told_extraction_causes_.clear();
    // Nothing of the other run is shown any more, not even for a parse of the new one that fails.
    results.reset();
    forget_work_on_removed_dirs();
    dirs_turn_ = 0;
    // Named: GCC 12 destroys a closure built inside a co_await expression twice.
    auto remove = [old = std::move(old)] { remove_made_dir(old); };
    co_await runtime::aio::offload(std::move(remove));
    co_return true;
}

Task<bool> Archive::take_changed_zip_anew() {
    if (!zip_identity_ || _uncompressed || !_tmpdir) co_return false;
    // This turn's look at the parse's inputs saw the zip file already: no second stat.
    if (same_zip_file(parse_inputs().zip, zip_identity_->stamp)) co_return false;
    const uint64_t generation = dirs_generation_;
    std::optional<ZipSeen> seen;
    bool changed = false;
    // Named: GCC 12 destroys a closure built inside a co_await expression twice.
    auto look = [path = file.string(), extracted = zip_identity_, &seen, &changed] {
        try {
            seen = seen_of(*open_zip(path, extracted), extracted);
        } catch (const ZipFileChanged&) {
            changed = true;
        } catch (const std::exception&) {
            // Gone or unreadable: the parse reads what was extracted, and says what it lacks.
        }
    };
    co_await runtime::aio::offload(std::move(look));
    if (changed) co_return co_await take_anew();
    if (seen) extracted_from(*seen, generation);
    co_return false;
}

Task<std::shared_ptr<const MemberNames>> Archive::member_names() {
    if (names_) co_return names_;
    auto read = [path = file.string(), extracted = zip_identity_] {
        auto zip = open_zip(path, extracted);
        return std::make_shared<const MemberNames>(*zip);
    };
    auto flight = [read] { return runtime::aio::offload(read); };
    auto names = co_await reading_names_.run("names", flight);
    keep_member_names(names);
    co_return names;
}

void Archive::keep_member_names(const std::shared_ptr<const MemberNames>& names) {
    // Read from the zip file extracted, or from the one that will be.
    if (!names_ && (!zip_identity_ || same_zip_file(names->from(), zip_identity_->stamp))) names_ = names;
}

Task<bool> Archive::restore_missing(fs::path base, std::string path) {
    if (stop_->load() || !made_dir_) co_return false;
    std::optional<Restored> restored;
    if (in_own_dir(base, path)) {
        if (!own_files_written_.contains(path)) co_return false;
        // The own directory removed on the read's way is made again first: the parse below writes
        // into the one made.
        co_await restore_missing_dirs();
        auto remake = [this, path] { return restore_own_file(path); };
        // Keyed by the full path: no member's name begins with "/".
        restored = co_await restore_in_flight(path, std::move(remake));
        co_return restored && (restored->there || restored->lost);
    }
    if (!base.empty() && base != dir) co_return false;
    std::shared_ptr<const HeldDir> held = held_or_none();
    // The directory itself was removed on the read's way, or is being extracted again: it is made
    // again and extracted again, whole (a read through the one removed is then done again).
    if (!held || !_uncompressed) {
        if (co_await restore_missing_dirs()) co_return true;
        // Only the archive's own files, once extracted: what a read misses before is the whole
        // extraction's to write.
        if (!_uncompressed) co_return false;
        held = held_or_none();
    }
    std::optional<std::string> name = held ? held->name_of(path) : std::nullopt;
    if (!name || name->empty()) co_return false;
    std::shared_ptr<const MemberNames> names;
    try {
        names = co_await member_names();
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        tell_extraction_failure(std::current_exception());
        co_return false;
    }
    if (!names->holds(*name)) co_return false;
    auto extract = [this, name] { return extract_missing(name); };
    restored = co_await restore_in_flight(*name, std::move(extract));
    // Written again but gone at once, or removed while it was written (the clean-up passed
    // again): the read tries once more.
    co_return restored && (restored->there || restored->written > 0 || restored->lost);
}

std::shared_ptr<const HeldDir> Archive::held_or_none() const {
    try {
        return made_dir_->hold();
    } catch (const runtime::OSError&) {
        return nullptr;  // what is there cannot be told now: nothing is written into it
    }
}

Task<bool> Archive::restore_missing_files(size_t files_listed, std::shared_ptr<const HeldDir> listed) {
    if (stop_->load() || !_uncompressed || files_listed >= listed_files_) co_return false;
    const uint64_t looks_before = looks_begun_;
    // Every name asked for is a file's, never empty: this flight is the listing's own.
    auto extract = [this] { return extract_missing(std::nullopt); };
    const std::optional<Restored> restored = co_await restore_in_flight("", std::move(extract));
    if (!restored) co_return false;
    // The directory was made again since it was listed (a clean-up removed it meanwhile): the
    // listing tells nothing of the new one, which is listed in its turn.
    if (restored->dir != listed || restored->written > 0 || restored->lost) co_return true;
    // Nothing was missing when the look began. A listing of this many files then shows all there
    // is (names that several members share, and folders a listing leaves out, make it fewer than
    // the zip's files), and later listings need no look while they show as many; but only when
    // the look began after this listing was made, and a listing made now agrees: a look joined
    // from before, or a file another read brought back in between, would keep lost files from
    // coming back to every later listing.
    if (restored->look <= looks_before) co_return true;
    std::shared_ptr<const HeldDir> again = listing_dir();
    const runtime::Value relisted = co_await FileHandler::listdir();
    if (again != listed || files_of(relisted) != files_listed) co_return true;
    listed_files_ = files_listed;
    co_return false;
}

Task<std::optional<Archive::Restored>> Archive::restore_in_flight(std::string key, std::function<Task<Restored>()> work) {
    try {
        co_return co_await restoring_.run(key, work);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        if (lost_under_work(std::current_exception())) co_return Restored{.lost = true};
        tell_extraction_failure(std::current_exception());
    }
    co_return std::nullopt;
}

bool Archive::lost_under_work(const std::exception_ptr& failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (const ZipFileChanged&) {
        return false;
    } catch (const runtime::FileNotFoundError&) {
        // Not the zip file itself: that one is there.
        return runtime::fs::FileStamp::of(file.string()).regular;
    } catch (...) {
        return false;
    }
}

Task<Archive::Restored> Archive::extract_missing(std::optional<std::string> name) {
    const auto held = hold_dir();
    const uint64_t generation = dirs_generation_;
    Restored restored;  // written on the worker while this frame waits for it
    restored.dir = held;
    restored.look = ++looks_begun_;
    // Named: GCC 12 destroys a closure built inside a co_await expression twice.
    std::function<void(const runtime::zip::ExtractLimits&)> extract =
        [path = file.string(), extracted = zip_identity_, name, held, &restored](const runtime::zip::ExtractLimits& limits) {
            const auto zip = open_zip(path, extracted);
            restored.written = zip->extract_missing_at(held->fd(), held->path().string(), limits);
            restored.there = !name || runtime::fs::FileAt(held, *name).exists();
            restored.seen = seen_of(*zip, extracted);
        };
    co_await offload_extraction(std::move(extract));
    extracted_from(restored.seen, generation);
    if (restored.written > 0) {
        logger().warning(format("{} members of {} were missing from its extraction directory {}; extracted them again.",
                                restored.written, file.string(), held->path().string()));
    }
    co_return restored;
}

Task<Archive::Restored> Archive::restore_own_file(std::string path) {
    Restored restored;
    auto there = [file = file_at(path)] { return file && file->exists(); };
    auto before = there;
    restored.there = co_await runtime::aio::offload(std::move(before));
    if (restored.there) co_return restored;  // made again by a parse that this one joined
    // What the parse wrote comes from the results file alone: written again, it holds the same
    // bytes at the same places, so every model made from it reads it as before.
    forget_kept_model();
    co_await parse_archive();
    restored.there = co_await runtime::aio::offload(std::move(there));
    if (restored.there) {
        logger().warning(format("{} of {} was missing; read the results again to write it.", path, file.string()));
    }
    co_return restored;
}

}  // namespace korvex::log::commands
