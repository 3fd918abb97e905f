#include "korvex/log/commands/archive/remade_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands {

std::shared_ptr<const HeldDir> make_held_private_dir() {
    return HeldDir::open(make_private_temp_dir(), /*follow_link=*/false);
}

std::shared_ptr<const HeldDir> remake_private_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return HeldDir::open(path, /*follow_link=*/false);
    // Only this user can have made a directory of theirs with no access for others; anything else
    // at the name (a link, someone else's directory, one on a file system that shows no modes) is
    // left alone, and another name is used.
    struct stat st {};
    if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0) {
        return HeldDir::open(path, /*follow_link=*/false);
    }
    return make_held_private_dir();
}

std::shared_ptr<const HeldDir> make_named_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            runtime::raise_os_error(path.string(), err);
        }
    }
    return HeldDir::open(path, /*follow_link=*/true);
}

void remove_made_dir(const runtime::fs::MadeDir& made) {
    try {
        if (!made.at_path()) return;
    } catch (const runtime::OSError&) {
        return;  // what is there cannot be told: it is left alone
    }
    std::error_code ec;
    std::filesystem::remove_all(made.path(), ec);
}

}  // namespace korvex::log::commands
