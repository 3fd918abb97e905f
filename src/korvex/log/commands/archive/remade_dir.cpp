#include "korvex/log/commands/archive/remade_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

std::optional<DirIdentity> dir_identity(const std::filesystem::path& path, bool follow_links) {
    struct stat st {};
    const int looked = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

namespace {

// `st` is the directory made: the same inode and, for a private one, still this user's alone. An
// inode number may be given again to a directory made after a removal, someone else's included.
bool is_made(const struct stat& st, const DirIdentity& made, bool private_dir) {
    return S_ISDIR(st.st_mode) &&
           DirIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == made &&
           (!private_dir || (st.st_uid == ::getuid() && (st.st_mode & 077) == 0));
}

}  // namespace

bool is_made_dir(const std::filesystem::path& path, const DirIdentity& made, bool private_dir) {
    struct stat st {};
    const int looked = private_dir ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    return looked == 0 && is_made(st, made, private_dir);
}

HeldDir::HeldDir(runtime::fs::UniqueFd fd, std::filesystem::path path)
    : fd_(std::move(fd)), path_(std::move(path)), at_("/proc/self/fd/" + std::to_string(fd_.get())) {}

bool HeldDir::removed() const {
    struct stat st {};
    return ::fstat(fd_.get(), &st) != 0 || st.st_nlink == 0;
}

std::shared_ptr<const HeldDir> hold_made_dir(const std::filesystem::path& path, const DirIdentity& made,
                                             bool private_dir) {
    runtime::fs::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (private_dir ? O_NOFOLLOW : 0)));
    if (!fd && errno == ENOENT) runtime::raise_os_error(path.string(), ENOENT);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !is_made(st, made, private_dir)) {
        throw runtime::OSError(
            runtime::text::format("{}: no longer the directory the viewer made", path.string()), ESTALE);
    }
    return std::make_shared<const HeldDir>(std::move(fd), path);
}

std::filesystem::path remake_private_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only this user can have made a directory of theirs with no access for others; anything else
    // at the name (a link, someone else's directory) is left alone, and another name is used.
    struct stat st {};
    if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0) {
        return path;
    }
    return make_private_temp_dir();
}

void make_named_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    runtime::raise_os_error(path.string(), err);
}

}  // namespace korvex::log::commands
