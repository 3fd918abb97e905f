#pragma once
// The busy flag of an archive: an empty file in its extraction directory while a flagged
// operation runs. Overlapping operations of one kind share the file through `held` (flag path
// -> number of holders); the last one to end removes it, so the flag shows the whole time
// anything is still running. The flag is made and removed through the directory held open
// (HeldDir), never through its path: a link put there after a clean-up gets nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "korvex/log/commands/archive/remade_dir.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/logging/logging.hpp"

namespace korvex::log::commands {

class FlagFile {
public:
    // Creates the flag (or touches it); raises when the directory is gone.
    FlagFile(std::map<std::string, int>& held, std::shared_ptr<const HeldDir> dir, std::string name)
        : held_(held), dir_(std::move(dir)), name_(std::move(name)), key_((dir_->path() / name_).string()) {
        if (held_[key_]++ == 0) {
            runtime::fs::UniqueFd fd(
                ::openat(dir_->fd(), name_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!fd) {
                int err = errno;
                held_.erase(key_);
                runtime::raise_os_error(key_, err);
            }
            ::futimens(fd.get(), nullptr);
        }
        active_ = true;
    }
    FlagFile(const FlagFile&) = delete;
    FlagFile& operator=(const FlagFile&) = delete;

    // Raises when the flag cannot be removed; a flag already gone (with its directory) is fine.
    void release() {
        if (!std::exchange(active_, false)) return;
        if (--held_[key_] > 0) return;
        held_.erase(key_);
        if (::unlinkat(dir_->fd(), name_.c_str(), 0) != 0 && errno != ENOENT) runtime::raise_os_error(key_, errno);
    }
    // On the way out of a failed operation the operation's own error is the one worth seeing.
    ~FlagFile() {
        try {
            release();
        } catch (...) {
            runtime::logging::get_logger("korvex.log.commands.archive")
                .debug("Cannot remove flag file " + key_, std::current_exception());
        }
    }

private:
    std::map<std::string, int>& held_;
    std::shared_ptr<const HeldDir> dir_;
    std::string name_;
    std::string key_;  // the flag's path
    bool active_ = false;
};

}  // namespace korvex::log::commands
