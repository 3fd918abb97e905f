#include "korvex/log/commands/archive/archive_base.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "korvex/log/commands/archive/remade_dir.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/path.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

using runtime::Value;
using runtime::aio::Task;

namespace {

struct TempRoot {
    std::string directory;
    // How an error names it: "TMPDIR=/x", or the directory itself when no variable is set.
    std::string shown;
};

TempRoot temp_root() {
    // The variables std::filesystem::temp_directory_path reads, in its order; but it takes an
    // empty one as the directory "" and fails without naming it.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(name); value && *value) {
            // Made whole against the working directory, as the runtime's own temporary files are:
            // the paths below it name files through the directory held, which a relative path
            // would name below that directory instead.
            return {runtime::fs::abspath(value), runtime::text::format("{}={}", name, value)};
        }
    }
    return {"/tmp", "/tmp"};
}

// Makes a directory of the viewer's name below `root`, its path in `path`: mkdtemp makes it
// private to the user (0700) under a unique name. False, with errno, when it cannot.
bool make_temp_dir_below(const std::filesystem::path& root, std::string& path) {
    path = (root / runtime::text::format("{}{}.XXXXXX", TEMP_DIR_PREFIX, static_cast<long>(::getpid()))).string();
    return ::mkdtemp(path.data()) != nullptr;
}

// temp_root(), once it is known to be a directory (see temp_directory).
TempRoot existing_temp_root() {
    TempRoot root = temp_root();
    struct stat st {};
    if (::stat(root.directory.c_str(), &st) != 0) {
        if (errno == ENOENT) throw runtime::FileNotFoundError(root.shown + ": no such directory");
        runtime::raise_os_error(root.shown, errno);
    }
    if (!S_ISDIR(st.st_mode)) throw runtime::OSError(root.shown + ": not a directory", ENOTDIR);
    return root;
}

}  // namespace

std::filesystem::path temp_directory() { return existing_temp_root().directory; }

std::filesystem::path writable_temp_directory() {
    const TempRoot root = existing_temp_root();
    // A directory of the kind the viewer makes, made and removed: what keeps it from making one
    // (a read-only file system, no permission, no space) is told now, not at the first archive.
    std::string probe;
    if (!make_temp_dir_below(root.directory, probe)) {
        const int err = errno;
        throw runtime::OSError(runtime::text::format("{}: not writable ({})", root.shown, std::strerror(err)), err);
    }
    ::rmdir(probe.c_str());
    return root.directory;
}

std::filesystem::path make_private_temp_dir() {
    std::string path;
    if (!make_temp_dir_below(temp_directory(), path)) runtime::raise_os_error(path, errno);
    return path;
}

ArchiveBase::~ArchiveBase() { remove_own_dir(); }

const std::filesystem::path& ArchiveBase::own_dir() {
    if (!own_made_) {
        own_made_.emplace(make_held_private_dir());
        own_dir_ = own_made_->path();
    }
    return own_dir_;
}

std::filesystem::path ArchiveBase::remake_own_dir() {
    std::filesystem::path was = own_dir_;
    own_made_.emplace(remake_private_dir(was));
    own_dir_ = own_made_->path();
    return was;
}

const std::filesystem::path& ArchiveBase::log_base(std::string_view logfile) const {
    const std::string& own = own_dir_.native();
    const bool in_own = !own.empty() && logfile.size() > own.size() + 1 && logfile.starts_with(own) &&
                        logfile[own.size()] == '/' && logfile.find('/', own.size() + 1) == std::string_view::npos;
    return in_own ? own_dir_ : dir;
}

size_t files_of(const Value& listing) {
    size_t files = 0;
    for (const Value& entry : listing.as_list()) files += runtime::truthy(entry.at("is_dir")) ? 0 : 1;
    return files;
}

bool ArchiveBase::in_own_dir(const std::filesystem::path& base, std::string_view path) const {
    if (!own_made_) return false;
    return base.empty() ? &log_base(path) == &own_dir_ : base == own_dir_;
}

void ArchiveBase::kept_model_changed() {
    const uint64_t bytes = kept_model_bytes();
    // Kept where nothing counts it yet: this is a use, and others may have to let theirs go.
    if (bytes > 0 && !kept_place_.counted()) {
        if (KeptModels* home = kept_place_.home()) {
            home->used(*this);
            return;
        }
    }
    kept_place_.bytes_changed(bytes);
}

void ArchiveBase::remove_own_dir() {
    if (!own_made_) return;
    close_kept_files();
    remove_made_dir(*own_made_);
    own_made_.reset();
    own_dir_.clear();
}

std::shared_ptr<const HeldDir> ArchiveBase::hold_made(const runtime::fs::MadeDir& made) const {
    if (dirs_turn_ != 0 && dirs_turn_ == runtime::aio::loop_turn()) return made.hold_after_look();
    return made.hold();
}

ArchiveBase::ReadDir ArchiveBase::read_dir(std::string_view path, const std::filesystem::path* base) const {
    // The own directory holds only files directly in it (log_base), each named by its full path.
    ReadDir read;
    read.own = own_made_ && (base ? *base == own_dir_ : &log_base(path) == &own_dir_);
    const runtime::fs::MadeDir* made = read.own ? &*own_made_ : made_dir_ ? &*made_dir_ : nullptr;
    if (!made) return read;
    read.held = hold_made(*made);
    read.lost = !read.held;
    return read;
}

std::optional<runtime::fs::FileAt> ArchiveBase::file_in(const ReadDir& read, std::string_view path,
                                                        const std::filesystem::path* base,
                                                        const std::filesystem::path& dir) {
    if (!read.held || (base && !read.own && *base != dir)) return std::nullopt;
    auto name = read.held->name_of(path);
    if (!name || *name == runtime::fs::kDirMarkName) return std::nullopt;  // the directory's own mark
    return runtime::fs::FileAt(read.held, std::move(*name));
}

void ArchiveBase::raise_run_changed() const {
    throw RunChanged(runtime::text::format("{} holds another run than the one its result was read from", file.string()));
}

std::optional<runtime::fs::FileAt> ArchiveBase::file_at(std::string_view path, const std::filesystem::path* base) const {
    return file_in(read_dir(path, base), path, base, dir);
}

FileHandler::FileLocator ArchiveBase::locate(std::filesystem::path base, std::string path) const {
    if (!made_dir_ && !own_made_) return FileHandler::locate(std::move(base), std::move(path));
    const std::filesystem::path* within = base.empty() ? nullptr : &base;
    const ReadDir read = read_dir(path, within);
    // Removed since this operation looked (a clean-up passed): lost on the way, as a file is.
    if (read.lost) runtime::raise_os_error(read.own ? own_dir_.string() : dir.string(), ENOENT);
    // A name that leads out through a link is found so only when opened: on the worker.
    return [file = file_in(read, path, within, dir)]() -> std::optional<runtime::fs::FileAt> {
        if (!file || file->leads_out()) return std::nullopt;
        return file;
    };
}

Task<std::optional<runtime::fs::FileAt>> ArchiveBase::file_inside(std::filesystem::path base, std::string path) {
    co_await extract_archive();
    // Named: GCC 12 destroys a temporary built inside a co_await expression twice.
    auto find = locate(base, path);
    // Whether what was found is missing is told on the worker too.
    auto look = [find] {
        std::optional<runtime::fs::FileAt> file = find();
        return std::pair(file, file && !file->exists());
    };
    auto [file, missing] = co_await runtime::aio::offload(look);
    if (missing && co_await restore_missing(std::move(base), std::move(path))) {
        file = co_await runtime::aio::offload(std::move(find));
    }
    co_return file;
}

Task<std::optional<ArchiveBase::OpenedFile>> ArchiveBase::open_inside(std::filesystem::path base, std::string path) {
    co_await extract_archive();
    std::function<Task<std::optional<OpenedFile>>()> read = [this, base, path] { return open_found(base, path); };
    co_return co_await restoring<std::optional<OpenedFile>>(base, path, std::move(read));
}

Task<std::optional<ArchiveBase::OpenedFile>> ArchiveBase::open_found(std::filesystem::path base, std::string path) {
    auto open = [find = locate(std::move(base), std::move(path))]() -> std::optional<OpenedFile> {
        std::optional<runtime::fs::FileAt> file = find();
        if (!file) return std::nullopt;
        runtime::fs::UniqueFd fd = file->open_read();
        return OpenedFile{std::move(*file), std::move(fd)};
    };
    co_return co_await runtime::aio::offload(std::move(open));
}

// Each override extracts first: the archive's files exist in `dir` only after that. A file that a
// clean-up removed since is extracted again (restore_missing).

Task<Value> ArchiveBase::listdir(std::string folder, int _depth, Value _parent_id) {
    for (int redo = 0;; ++redo) {
        std::shared_ptr<const HeldDir> listed;
        std::exception_ptr lost;
        try {
            co_await extract_archive();
            // The directory the listing walks (the one held now, in this turn of the loop): what it
            // lacks tells of that one alone.
            listed = listed_dir();
            Value listing = co_await list_held(listed, folder, _depth, _parent_id);
            // The last listing is the answer as it is.
            if (!folder.empty() || redo == kReadRedos) co_return listing;
            const bool restored = co_await restore_missing_files(files_of(listing), listed);
            // Removed since it was walked (a clean-up's rm -rf was under way): the listing shows a
            // part of what was there.
            if (listed && listed->removed()) runtime::raise_os_error(listed->path().string(), ENOENT);
            // Members written again, or a clean-up still at work: listed again.
            if (!restored) co_return listing;
        } catch (const runtime::FileNotFoundError&) {
            lost = std::current_exception();
        }
        if (!lost) continue;
        // The directory walked was removed on the way (or the folder is not there): listed again
        // once it is made again, or when another stands in its place now.
        if (redo == kReadRedos) std::rethrow_exception(lost);
        const bool made_again = co_await restore_missing_dirs();
        if (!made_again && listing_dir() == listed) std::rethrow_exception(lost);
    }
}

std::shared_ptr<const HeldDir> ArchiveBase::listed_dir() const {
    std::shared_ptr<const HeldDir> held = listing_dir();
    // Never the path walked instead: what is there is no longer the directory made.
    if (!held && made_dir_) runtime::raise_os_error(dir.string(), ENOENT);
    return held;
}

Task<Value> ArchiveBase::read_file(std::string filename, bool read_lines) {
    co_await extract_archive();
    std::function<Task<Value>()> read = [this, filename, read_lines] {
        return FileHandler::read_file(filename, read_lines);
    };
    co_return co_await restoring<Value>(dir, filename, std::move(read));
}

Task<Value> ArchiveBase::read_bytes(std::string logfile, int64_t log_start, int64_t log_size, int64_t offset,
                                    int64_t limit) {
    co_await extract_archive();
    std::function<Task<Value>()> read = [=, this] {
        return FileHandler::read_bytes(logfile, log_start, log_size, offset, limit);
    };
    std::filesystem::path as_given;  // the path is used as given, not below a base
    co_return co_await restoring<Value>(std::move(as_given), logfile, std::move(read));
}

Task<Value> ArchiveBase::read_lines(std::string logfile, std::optional<int64_t> offset,
                                    std::optional<int64_t> limit, int64_t log_start, int64_t log_size) {
    co_await extract_archive();
    std::function<Task<Value>()> read = [=, this] {
        return FileHandler::read_lines(logfile, offset, limit, log_start, log_size);
    };
    std::filesystem::path as_given;
    co_return co_await restoring<Value>(std::move(as_given), logfile, std::move(read));
}

Task<std::optional<Value>> ArchiveBase::read_bytes_inside(std::filesystem::path base, std::string logfile,
                                                          int64_t log_start, int64_t log_size, int64_t offset,
                                                          int64_t limit) {
    co_await extract_archive();
    std::function<Task<std::optional<Value>>()> read = [=, this] {
        return FileHandler::read_bytes_inside(base, logfile, log_start, log_size, offset, limit);
    };
    co_return co_await restoring<std::optional<Value>>(base, logfile, std::move(read));
}

Task<std::optional<Value>> ArchiveBase::read_lines_inside(std::filesystem::path base, std::string logfile,
                                                          std::optional<int64_t> offset, std::optional<int64_t> limit,
                                                          int64_t log_start, int64_t log_size) {
    co_await extract_archive();
    std::function<Task<std::optional<Value>>()> read = [=, this] {
        return FileHandler::read_lines_inside(base, logfile, offset, limit, log_start, log_size);
    };
    co_return co_await restoring<std::optional<Value>>(base, logfile, std::move(read));
}

Task<std::optional<Value>> ArchiveBase::first_error_inside(std::filesystem::path base, std::string logfile,
                                                           int64_t log_start, int64_t log_size) {
    co_await extract_archive();
    std::function<Task<std::optional<Value>>()> read = [=, this] {
        return FileHandler::first_error_inside(base, logfile, log_start, log_size);
    };
    co_return co_await restoring<std::optional<Value>>(base, logfile, std::move(read));
}

}  // namespace korvex::log::commands
