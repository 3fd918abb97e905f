#include "korvex/log/commands/archive/remade_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands {

std::optional<DirIdentity> dir_identity(const std::filesystem::path& path, bool follow_links) {
    struct stat st {};
    const int looked = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (looked != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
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
