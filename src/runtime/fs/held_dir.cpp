#include "runtime/fs/held_dir.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "runtime/error.hpp"

namespace runtime::fs {

namespace {

// As many links as the kernel follows in one path walk.
constexpr int kMaxLinks = 40;

// Puts the components of `name` in front of `todo`, whose back is resolved next. A name that
// ends in "/" or "/." ends in a "." step, so that what comes before it is walked into as a
// directory: "a.txt/" is no name of the file, as in the kernel's own walk.
void push_front(std::vector<std::string>& todo, std::string_view name) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < name.size();) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        if (j > i && name.substr(i, j - i) != ".") parts.emplace_back(name.substr(i, j - i));
        i = j + 1;
    }
    if (!parts.empty() && (name.ends_with('/') || name.ends_with("/."))) parts.emplace_back(".");
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

[[noreturn]] void raise_not_regular(const std::string& shown) {
    throw NotRegularFileError("Not a regular file: '" + shown + "'");
}

// open_beneath, an absolute link target through `through` (the directory open at `dirfd`) walked
// on below it when one is given.
UniqueFd walk_beneath(int dirfd, std::string_view name, int flags, const HeldDir* through);

}  // namespace

UniqueFd open_beneath(int dirfd, std::string_view name, int flags) { return walk_beneath(dirfd, name, flags, nullptr); }

bool gone_from_path(int err, bool follow_link) {
    return err == ENOENT || err == ENOTDIR || (err == ELOOP && !follow_link);
}

bool names_no_file_below(int err) {
    return gone_from_path(err, /*follow_link=*/true) || err == ENAMETOOLONG || err == EINVAL || err == EXDEV ||
           err == ELOOP;
}

namespace {

UniqueFd walk_beneath(int dirfd, std::string_view name, int flags, const HeldDir* through) {
    if (name.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return {};
    }
    if (name.starts_with('/')) {
        errno = EXDEV;
        return {};
    }
    flags |= O_CLOEXEC;
    std::vector<std::string> todo;
    push_front(todo, name);
    // The directories walked into below `dirfd`: ".." goes back along them, never above.
    std::vector<UniqueFd> walked;
    auto here = [&] { return walked.empty() ? dirfd : walked.back().get(); };
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        // Only the end of a directory's name: never a step of its own, which ".." would go back.
        if (part == ".") continue;
        if (part == "..") {
            if (walked.empty()) {
                errno = EXDEV;
                return {};
            }
            walked.pop_back();
            continue;
        }
        // Never through a link: one is read below and its target walked like the rest.
        if (todo.empty()) {
            UniqueFd opened(::openat(here(), part.c_str(), flags | O_NOFOLLOW));
            struct stat st {};
            // O_PATH opens a link itself rather than failing: it is followed like any other.
            if (opened && (!(flags & O_PATH) || (::fstat(opened.get(), &st) == 0 && !S_ISLNK(st.st_mode)))) {
                return opened;
            }
            if (opened) errno = ELOOP;
        } else {
            UniqueFd step(::openat(here(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (step) {
                walked.push_back(std::move(step));
                continue;
            }
        }
        const int failure = errno;
        if (failure != ELOOP && failure != ENOTDIR) return {};
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(here(), part.c_str(), target, sizeof target);
        if (n < 0) {
            errno = errno == EINVAL ? failure : errno;  // not a link: the open's own failure
            return {};
        }
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return {};
        }
        if (n == 0 || static_cast<size_t>(n) >= sizeof target) {
            errno = EXDEV;
            return {};
        }
        std::string_view link(target, static_cast<size_t>(n));
        std::optional<std::string> below;
        if (link.starts_with('/')) {
            if (through) below = through->name_of(link);
            if (!below) {
                errno = EXDEV;
                return {};
            }
            // The name it gives is below the directory itself: the walk goes on from there.
            link = *below;
            walked.clear();
        }
        push_front(todo, link);
    }
    // The name ended at a directory walked into (or at `dirfd` itself).
    return UniqueFd(::openat(here(), ".", flags));
}

}  // namespace

std::shared_ptr<const HeldDir> HeldDir::open(const std::filesystem::path& path, bool follow_link,
                                             HeldDirOptions options) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    if (!fd) raise_os_error(path.string(), errno == ELOOP ? ENOTDIR : errno);
    return adopt(std::move(fd), path, follow_link, options);
}

std::shared_ptr<const HeldDir> HeldDir::adopt(UniqueFd fd, const std::filesystem::path& path, bool follow_link,
                                              HeldDirOptions options) {
    // Another name of the same directory, for absolute paths that reach it through a link.
    std::string real;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    struct stat held {}, there {};
    if (resolved && ::fstat(fd.get(), &held) == 0 && ::stat(resolved.get(), &there) == 0 && same_inode(held, there)) {
        real = resolved.get();
    }
    return std::make_shared<const HeldDir>(std::move(fd), path, follow_link, std::move(real), options);
}

HeldDir::HeldDir(UniqueFd fd, std::filesystem::path path, bool follow_link, std::string real_path,
                 HeldDirOptions options)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      follow_link_(follow_link),
      real_path_(std::move(real_path)),
      options_(options) {}

UniqueFd HeldDir::open_below(std::string_view name, int flags) const {
    return walk_beneath(fd(), name, flags, options_.absolute_links_through ? this : nullptr);
}

bool HeldDir::at_path() const {
    struct stat held {}, there {};
    if (::fstat(fd(), &held) != 0) {
        // FUSE (bindfs) and NFS answer for a directory removed while held open as for one gone.
        if (errno == ENOENT || errno == ESTALE) return false;
        raise_os_error(path_.string(), errno);
    }
    const int looked = follow_link_ ? ::stat(path_.c_str(), &there) : ::lstat(path_.c_str(), &there);
    if (looked != 0) {
        if (gone_from_path(errno, follow_link_)) return false;
        raise_os_error(path_.string(), errno);
    }
    return S_ISDIR(there.st_mode) && same_inode(held, there);
}

bool HeldDir::removed() const {
    struct stat st {};
    return ::fstat(fd(), &st) != 0 || st.st_nlink == 0;
}

std::optional<std::string> HeldDir::name_of(std::string_view path) const {
    const std::filesystem::path given(path);
    const std::filesystem::path full = (given.is_absolute() ? given : path_ / given).lexically_normal();
    for (const std::filesystem::path& base : {path_, std::filesystem::path(real_path_)}) {
        if (base.empty()) continue;
        const std::filesystem::path rest = full.lexically_relative(base.lexically_normal());
        if (rest.empty() || *rest.begin() == "..") continue;
        return rest == "." ? std::string() : rest.string();
    }
    return std::nullopt;
}

FileAt::FileAt(std::shared_ptr<const HeldDir> dir, std::string name)
    : dir_(std::move(dir)), name_(std::move(name)), shown_((dir_->path() / name_).string()) {}

UniqueFd FileAt::open(int flags) const {
    if (dir_) return dir_->open_below(name_, flags);
    return UniqueFd(::open(shown_.c_str(), flags | O_CLOEXEC));
}

UniqueFd FileAt::open_read(struct stat* seen) const {
    // Opening a FIFO to read waits for a writer, a device's open may wait on the device: nothing
    // is waited on here, and what is there is looked at before any read.
    UniqueFd fd = open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (!fd) {
        const int err = errno;
        // A socket is never opened (ENXIO), nor a device without its driver: looking tells why.
        const UniqueFd there = open(O_PATH);
        if (there && ::fstat(there.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            raise_not_regular(shown_);
        }
        raise_os_error(shown_, err);
    }
    if (::fstat(fd.get(), &st) != 0) raise_os_error(shown_, errno);
    if (S_ISDIR(st.st_mode)) raise_os_error(shown_, EISDIR);
    if (!S_ISREG(st.st_mode)) raise_not_regular(shown_);
    // A regular file is read as any other (a network file system may heed the flag); O_NONBLOCK
    // is the only status flag set, so none is left.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) raise_os_error(shown_, errno);
    if (seen) *seen = st;
    return fd;
}

bool FileAt::exists() const {
    if (open(O_PATH)) return true;
    if (names_no_file_below(errno)) return false;
    raise_os_error(shown_, errno);
}

bool FileAt::leads_out() const {
    if (!dir_ || open(O_PATH)) return false;
    return errno == EXDEV || errno == ELOOP;
}

FileStamp stamp_of(const FileAt& file) {
    UniqueFd fd = file.open(O_PATH);
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 ? FileStamp::of(st) : FileStamp{};
}

}  // namespace runtime::fs
