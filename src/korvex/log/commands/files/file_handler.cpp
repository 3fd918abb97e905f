#include "korvex/log/commands/files/file_handler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "korvex/log/commands/files/error_lines.hpp"
#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/files/path_inside.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/mime_types.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;
using runtime::Map;
using runtime::Value;
using runtime::aio::Task;

const std::vector<std::string> IGNORE_FILES = {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"};

namespace {

// fnmatch restricted to "*": every other character stands for itself.
bool component_matches(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

bool ignored(const std::string& path) {
    const auto parts = components(path);
    for (const auto& pattern : IGNORE_FILES) {
        const auto pat = components(pattern);
        if (pat.size() > parts.size()) continue;
        bool all = true;
        for (size_t k = 1; k <= pat.size() && all; ++k) all = component_matches(pat[pat.size() - k], parts[parts.size() - k]);
        if (all) return true;
    }
    return false;
}

std::string lower_key(const std::string& name) {
    std::string out;
    icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// One entry of a listing, found by the walk below.
struct Entry {
    std::string name;
    std::string item_path;  // relative to the listed folder
    int64_t size = 0;
    bool is_dir = false;
    int depth = 0;          // 0 for the listed folder's own entries
    int64_t position = 0;   // in its directory's sorted order, ignored entries counted
    int64_t parent = -1;    // index of the parent entry in the walk's result, -1 at the top
};

[[noreturn]] void raise_outside(const fs::path& name) {
    throw runtime::FileNotFoundError(runtime::text::format("No such file or directory: '{}'", name.string()));
}

bool inside_or_same(std::string_view dir, std::string_view path) {
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Walks a tree through directory descriptors: each level is opened relative to its parent, so a
// listing costs one open and one stat per entry whatever the depth (resolving every level's
// full path made deep trees quadratic). Entries that vanish between reading the directory and
// their stat (a file being renamed into place) are left out.
class TreeWalk {
public:
    TreeWalk(std::string base_real, const std::vector<std::string>& own_files, std::vector<Entry>& out)
        : base_real_(std::move(base_real)), own_files_(own_files), out_(out) {}
    // A walk of a held directory: links are followed only below it (open_beneath from `held`),
    // `folder` being the listed folder's name below it.
    TreeWalk(const runtime::fs::HeldDir& held, std::string folder, const std::vector<std::string>& own_files,
             std::vector<Entry>& out)
        : held_(&held), folder_(std::move(folder)), own_files_(own_files), out_(out) {}

    void walk(int dirfd, const std::string& real_dir, const std::string& dir_name, const std::string& prefix, int depth,
              int64_t parent) {
        struct stat here {};
        if (::fstat(dirfd, &here) != 0) runtime::raise_os_error(prefix.empty() ? dir_name : prefix, errno);
        const bool in_base = held_ ? same_dir(here, held_->fd()) : real_dir == base_real_;
        walking_.push_back(here);
        std::vector<Entry> entries = read_level(dirfd, dir_name, prefix, depth, parent, in_base);
        for (auto& entry : entries) {
            if (entry.name.empty()) continue;  // counted for the positions only
            const int64_t index = static_cast<int64_t>(out_.size());
            out_.push_back(entry);
            if (!entry.is_dir || depth + 1 >= kMaxListDepth) continue;
            std::string child_real;
            runtime::fs::UniqueFd child =
                held_ ? open_held_child(dirfd, entry) : open_child(dirfd, real_dir, entry.name, child_real);
            if (child) walk(child.get(), child_real, entry.name, entry.item_path + "/", depth + 1, index);
        }
        walking_.pop_back();
    }

private:
    // The sorted level; ignored entries keep their place with an empty name.
    std::vector<Entry> read_level(int dirfd, const std::string& dir_name, const std::string& prefix, int depth,
                                  int64_t parent, bool in_base) {
        std::unique_ptr<DIR, CloseDir> d(::fdopendir(::dup(dirfd)));
        if (!d) runtime::raise_os_error(prefix.empty() ? dir_name : prefix, errno);
        std::vector<std::pair<std::string, Entry>> keyed;
        while (dirent* e = ::readdir(d.get())) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            // They come and go while the archive is at work: the ids of the rest stay as they are
            // without them.
            if (in_base && std::find(own_files_.begin(), own_files_.end(), name) != own_files_.end()) continue;
            // So do the files being written (a member extracted again after a clean-up).
            if (name.starts_with(kPartialFilePrefix)) continue;
            struct stat st {};
            if (::fstatat(dirfd, name.c_str(), &st, 0) != 0) {
                if (errno == ENOENT || errno == ELOOP) continue;  // vanished, or a dangling link
                runtime::raise_os_error(prefix + name, errno);
            }
            Entry entry{name, prefix + name, static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode), depth, 0, parent};
            keyed.emplace_back(lower_key(name), std::move(entry));
        }
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Entry> level;
        level.reserve(keyed.size());
        for (auto& [key, entry] : keyed) {
            entry.position = static_cast<int64_t>(level.size());
            if (ignored(dir_name + "/" + entry.name)) entry.name.clear();
            level.push_back(std::move(entry));
        }
        return level;
    }

    // A linked directory is followed only when it stays below the base and is not one of the
    // directories being listed (which would list forever); an unreadable one is shown, not opened.
    runtime::fs::UniqueFd open_child(int dirfd, const std::string& real_dir, const std::string& name,
                                     std::string& child_real) {
        struct stat lst {};
        if (::fstatat(dirfd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return {};
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        if (S_ISLNK(lst.st_mode)) {
            char resolved[PATH_MAX];
            if (!::realpath((real_dir + "/" + name).c_str(), resolved)) return {};
            child_real = resolved;
            if (!inside_or_same(base_real_, child_real) || inside_or_same(child_real, real_dir)) return {};
        } else {
            child_real = real_dir + "/" + name;
            flags |= O_NOFOLLOW;
        }
        return runtime::fs::UniqueFd(::openat(dirfd, name.c_str(), flags));
    }

    // A linked directory of a held walk: resolved from the held directory, so it is below it, and
    // opened unless it is one of the directories being listed.
    runtime::fs::UniqueFd open_held_child(int dirfd, const Entry& entry) {
        struct stat lst {};
        if (::fstatat(dirfd, entry.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return {};
        if (!S_ISLNK(lst.st_mode)) {
            const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            return runtime::fs::UniqueFd(::openat(dirfd, entry.name.c_str(), flags));
        }
        const std::string name = folder_.empty() ? entry.item_path : folder_ + "/" + entry.item_path;
        runtime::fs::UniqueFd child = held_->open_below(name, O_RDONLY | O_DIRECTORY);
        struct stat st {};
        if (!child || ::fstat(child.get(), &st) != 0) return {};
        for (const struct stat& walked : walking_)
            if (walked.st_dev == st.st_dev && walked.st_ino == st.st_ino) return {};
        return child;
    }

    static bool same_dir(const struct stat& a, int fd) {
        struct stat b {};
        return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    std::string base_real_;
    const runtime::fs::HeldDir* held_ = nullptr;
    std::string folder_;
    std::vector<struct stat> walking_;  // the directories from the listed one down to the one read
    const std::vector<std::string>& own_files_;
    std::vector<Entry>& out_;
};

// The whole tree below `base` / `folder`, pre-order; blocking.
std::vector<Entry> list_tree(const fs::path& base, const std::string& folder,
                             const std::vector<std::string>& own_files) {
    if (!lexically_inside(base, folder) || fs::path(folder).is_absolute()) raise_outside(folder);
    const fs::path listed = folder.empty() ? base : base / folder;
    if (!resolves_inside(base, listed)) {
        struct stat st {};
        if (::stat(listed.c_str(), &st) != 0) runtime::raise_os_error(listed.string(), errno);
        raise_outside(folder);
    }
    runtime::fs::UniqueFd fd(::open(listed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) runtime::raise_os_error(listed.string(), errno);
    char base_real[PATH_MAX], listed_real[PATH_MAX];
    if (!::realpath(base.c_str(), base_real) || !::realpath(listed.c_str(), listed_real)) {
        runtime::raise_os_error(listed.string(), errno);
    }
    std::vector<Entry> out;
    std::string name = fs::path(listed_real).filename().string();
    TreeWalk(base_real, own_files, out).walk(fd.get(), listed_real, name.empty() ? "/" : name, "", 0, -1);
    return out;
}

// list_tree of a held directory: `folder` is opened below it, never through a link out of it.
std::vector<Entry> list_held_tree(const runtime::fs::HeldDir& held, const std::string& folder,
                                  const std::vector<std::string>& own_files) {
    if (!lexically_inside(held.path(), folder) || fs::path(folder).is_absolute()) raise_outside(folder);
    // A directory removed lists as empty through a descriptor: it is not there.
    if (held.removed()) runtime::raise_os_error(held.path().string(), ENOENT);
    runtime::fs::UniqueFd fd = held.open_below(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        if (errno == EXDEV || errno == ELOOP) raise_outside(folder);
        runtime::raise_os_error((held.path() / folder).string(), errno);
    }
    std::vector<Entry> out;
    const fs::path listed = folder.empty() ? held.path() : fs::path(folder).lexically_normal();
    std::string name = (listed.has_filename() ? listed : listed.parent_path()).filename().string();
    TreeWalk(held, folder, own_files, out).walk(fd.get(), "", name.empty() ? "/" : name, "", 0, -1);
    // Removed while it was walked: what the walk found is a part, and the directory is not there.
    if (held.removed()) runtime::raise_os_error(held.path().string(), ENOENT);
    return out;
}

Value page(int64_t count, std::string text) {
    Value out = Value::new_map();
    out.as_map().reserve(8);  // room for what the answers add
    out["count"] = count;
    out["file_content"] = std::move(text);
    return out;
}

}  // namespace

FileHandler::FileHandler(fs::path _dir) : dir(std::move(_dir)) {}

FileHandler::~FileHandler() { close_kept_files(); }

FileHandler::FileLocator FileHandler::locate(fs::path base, std::string path) const {
    return [base = std::move(base), path = std::move(path)]() -> std::optional<runtime::fs::FileAt> {
        if (!base.empty() && !lands_inside(base, path)) return std::nullopt;
        return runtime::fs::FileAt(path);
    };
}

Task<Value> FileHandler::listdir(std::string folder, int _depth, Value _parent_id) {
    co_return co_await list_held(listing_dir(), std::move(folder), _depth, std::move(_parent_id));
}

Task<Value> FileHandler::list_held(std::shared_ptr<const runtime::fs::HeldDir> held, std::string folder, int _depth,
                                   Value _parent_id) {
    auto work = [base = dir, held = std::move(held), folder, own = own_files_] {
        return held ? list_held_tree(*held, folder, own) : list_tree(base, folder, own);
    };
    auto entries = co_await runtime::aio::offload(std::move(work));
    Value out = Value::new_list();
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (auto& entry : entries) {
        ids.push_back(runtime::text::format("{}-{}", _depth + entry.depth, entry.position));
        Value item = Value::new_map();
        item["file_name"] = std::move(entry.name);
        item["file_size"] = entry.size;
        item["is_dir"] = entry.is_dir;
        item["id"] = ids.back();
        item["parent_id"] = entry.parent < 0 ? _parent_id : Value(ids[static_cast<size_t>(entry.parent)]);
        item["item_path"] = folder.empty() ? std::move(entry.item_path) : folder + "/" + entry.item_path;
        out.as_list().push_back(std::move(item));
    }
    co_return out;
}

Task<Value> FileHandler::read_file(std::string filename, bool /*read_lines*/) {
    const fs::path full = dir / filename;
    const auto guess = runtime::fs::guess_type(full.filename().string());
    if (guess && guess->find("text") == std::string::npos && guess->find("xml") == std::string::npos) {
        Value out = Value::new_map();
        out["filename"] = filename;
        out["file_content"] = "Could not read file.";
        co_return out;
    }
    auto check = [base = dir, full, filename, find = locate(dir, full.string())]() -> std::optional<runtime::fs::FileAt> {
        if (!lexically_inside(base, filename)) return std::nullopt;
        auto file = find();
        // What is there is looked at first: a missing file is told as such, one that leads out as
        // not being there.
        runtime::fs::UniqueFd there = file ? file->open(O_PATH) : runtime::fs::UniqueFd();
        if (file && !there && errno != EXDEV && errno != ELOOP) runtime::raise_os_error(file->shown(), errno);
        struct stat st {};
        if (!file && ::stat(full.c_str(), &st) != 0) runtime::raise_os_error(full.string(), errno);
        if (!there || (!file->dir() && !resolves_inside(base, full))) return std::nullopt;
        return file;
    };
    auto file = co_await runtime::aio::offload(std::move(check));
    if (!file) raise_outside(filename);
    FileLocator found = [file = std::move(*file)] { return std::optional(file); };
    Value lines = co_await read_lines_of(std::move(found), std::nullopt, std::nullopt, 0, -1);
    Value out = Value::new_map();
    out["file_name"] = filename;
    out["file_content"] = lines.at("file_content");
    out["content_type"] = guess ? *guess : std::string("text/plain");
    co_return out;
}

namespace {

// What read_lines keeps of a window: the line count and the page text.
std::pair<int64_t, std::string> line_page(const runtime::fs::FileAt& file, std::optional<int64_t> offset,
                                          std::optional<int64_t> limit, int64_t log_start, int64_t log_size) {
    const int64_t first = offset.value_or(0);
    const int64_t end = offset && *limit <= INT64_MAX - first ? first + *limit : INT64_MAX;
    std::string text;
    bool full = false;  // the page stops before the line that would take it past its bound
    const int64_t count = scan_window_lines(file, log_start, log_size, first, end, [&](int64_t, std::string_view line) {
        full = full || static_cast<int64_t>(text.size() + line.size()) > kMaxPageBytes;
        if (!full) text.append(line);
    });
    return {count, std::move(text)};
}

void check_line_window(std::optional<int64_t> offset, std::optional<int64_t> limit) {
    if (offset.has_value() != limit.has_value())
        throw runtime::TypeError("read_lines needs both offset and limit, or neither");
    if ((offset && *offset < 0) || (limit && *limit < 0))
        throw runtime::ValueError(runtime::text::format("offset and limit must not be negative: {}, {}", *offset, *limit));
}

// The file a read of a name used as given finds; it is not there when it leads out of the
// handler's directory.
runtime::fs::FileAt found_or_missing(const std::optional<runtime::fs::FileAt>& file, const std::string& path) {
    if (!file) raise_outside(path);
    return *file;
}

}  // namespace

Task<Value> FileHandler::read_bytes(std::string logfile, int64_t log_start, int64_t log_size, int64_t offset,
                                    int64_t limit) {
    auto work = [=, find = locate({}, logfile)] {
        return read_byte_window(found_or_missing(find(), logfile), log_start, log_size, offset, limit);
    };
    auto bytes = co_await runtime::aio::offload(std::move(work));
    co_return page(bytes.count, std::move(bytes.text));
}

Task<Value> FileHandler::read_lines(std::string logfile, std::optional<int64_t> offset, std::optional<int64_t> limit,
                                    int64_t log_start, int64_t log_size) {
    auto find = locate({}, logfile);
    FileLocator found = [find = std::move(find), logfile] { return std::optional(found_or_missing(find(), logfile)); };
    co_return co_await read_lines_of(std::move(found), offset, limit, log_start, log_size);
}

Task<Value> FileHandler::read_lines_of(FileLocator find, std::optional<int64_t> offset, std::optional<int64_t> limit,
                                       int64_t log_start, int64_t log_size) {
    check_line_window(offset, limit);
    auto work = [=] { return line_page(*find(), offset, limit, log_start, log_size); };
    auto [count, text] = co_await runtime::aio::offload(std::move(work));
    co_return page(count, std::move(text));
}

Task<std::optional<Value>> FileHandler::read_bytes_inside(fs::path base, std::string logfile, int64_t log_start,
                                                          int64_t log_size, int64_t offset, int64_t limit) {
    const std::string base_text = base.string();
    // A file found inside before and unchanged since: read on the loop when that cannot block.
    if (auto kept = read_kept_bytes(base_text, logfile, log_start, log_size, offset, limit)) co_return std::move(kept);
    // Kept but not in memory: read on a worker from the file it names now.
    InsideFiles* kept_files = InsideFiles::of_this_thread();
    const bool reopen = kept_files && !kept_files->find(kept_owner_, base_text, logfile);
    struct Read {
        BytePage bytes;
        std::optional<InsideFile> opened;  // to keep for the next pages
    };
    auto work = [=, find = locate(base, logfile)]() -> std::optional<Read> {
        auto file = find();
        if (!file) return std::nullopt;
        Read read{read_byte_window(*file, log_start, log_size, offset, limit), std::nullopt};
        if (reopen) read.opened = open_held(*file);
        return read;
    };
    auto read = co_await runtime::aio::offload(std::move(work));
    if (!read) co_return std::nullopt;
    if (read->opened) kept_files->keep(kept_owner_, base_text, logfile, std::move(*read->opened));
    co_return page(read->bytes.count, std::move(read->bytes.text));
}

std::optional<Value> FileHandler::read_kept_bytes(const std::string& base, const std::string& logfile,
                                                  int64_t log_start, int64_t log_size, int64_t offset, int64_t limit) {
    InsideFiles* kept = InsideFiles::of_this_thread();
    auto held = kept ? kept->find(kept_owner_, base, logfile) : std::nullopt;
    if (!held) return std::nullopt;
    auto bytes = read_byte_window_nowait(held->fd->get(), held->size, logfile, log_start, log_size, offset, limit);
    if (!bytes) return std::nullopt;
    return page(bytes->count, std::move(bytes->text));
}

Task<std::optional<Value>> FileHandler::read_lines_inside(fs::path base, std::string logfile,
                                                          std::optional<int64_t> offset, std::optional<int64_t> limit,
                                                          int64_t log_start, int64_t log_size) {
    auto work = [=, find = locate(base, logfile)]() -> std::optional<std::pair<int64_t, std::string>> {
        auto file = find();
        if (!file) return std::nullopt;
        check_line_window(offset, limit);
        return line_page(*file, offset, limit, log_start, log_size);
    };
    auto lines = co_await runtime::aio::offload(std::move(work));
    if (!lines) co_return std::nullopt;
    co_return page(lines->first, std::move(lines->second));
}

Task<std::optional<Value>> FileHandler::first_error_inside(fs::path base, std::string logfile, int64_t log_start,
                                                           int64_t log_size) {
    auto work = [=, find = locate(base, logfile)]() -> std::optional<std::optional<ErrorLine>> {
        auto file = find();
        if (!file) return std::nullopt;
        return first_error_line(*file, log_start, log_size);
    };
    auto found = co_await runtime::aio::offload(std::move(work));
    if (!found) co_return std::nullopt;
    Value out = Value::new_map();
    out["line"] = *found ? Value((*found)->line) : Value();
    out["offset"] = *found ? Value((*found)->offset) : Value();
    co_return out;
}

}  // namespace korvex::log::commands
