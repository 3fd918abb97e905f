#pragma once
// The busy flag of an archive: an empty file in its extraction directory while a flagged
// operation runs. Overlapping operations of one kind share the file through `held` (flag path
// -> number of holders); the last one to end removes it, so the flag shows the whole time
// anything is still running.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/logging/logging.hpp"

namespace korvex::log::commands {

class FlagFile {
public:
    // Creates the flag (or touches it); raises when the directory is gone.
    FlagFile(std::map<std::string, int>& held, const ArchiveBase& archive, const std::string& name)
        : held_(held), archive_(archive), dir_(archive.dir) {
        if (archive.dir.empty()) {
            throw runtime::ValueError("Archive " + archive.file.string() + " has no extraction directory");
        }
        path_ = (archive.dir / name).string();
        if (held_[path_]++ == 0) {
            runtime::fs::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!fd) {
                int err = errno;
                held_.erase(path_);
                runtime::raise_os_error(path_, err);
            }
            ::futimens(fd.get(), nullptr);
        }
        active_ = true;
    }
    FlagFile(const FlagFile&) = delete;
    FlagFile& operator=(const FlagFile&) = delete;

    // Raises when the flag cannot be removed; a flag already gone is fine.
    void release() {
        if (!std::exchange(active_, false)) return;
        if (--held_[path_] > 0) return;
        held_.erase(path_);
        // The flag went with a directory that was removed and made again elsewhere; what is at
        // its old path now may be anyone's.
        if (archive_.dir != dir_) return;
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) runtime::raise_os_error(path_, errno);
    }
    // On the way out of a failed operation the operation's own error is the one worth seeing.
    ~FlagFile() {
        try {
            release();
        } catch (...) {
            runtime::logging::get_logger("korvex.log.commands.archive")
                .debug("Cannot remove flag file " + path_, std::current_exception());
        }
    }

private:
    std::map<std::string, int>& held_;
    const ArchiveBase& archive_;
    std::filesystem::path dir_;  // the archive's directory when the flag was made
    std::string path_;
    bool active_ = false;
};

}  // namespace korvex::log::commands
