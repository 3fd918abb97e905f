#include "runtime/fs/made_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "runtime/aio/per_thread.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/dir_mark.hpp"

namespace runtime::fs {

namespace {

// The directories held last, most recent first: kept open for the requests that follow. Null at
// the thread's exit.
using RecentDirs = std::deque<std::shared_ptr<const HeldDir>>;
RecentDirs* recent() { return aio::per_thread<RecentDirs>(); }

void keep_recent(const std::shared_ptr<const HeldDir>& held) {
    RecentDirs* recent_dirs = recent();
    if (!recent_dirs) return;
    auto& kept = *recent_dirs;
    if (!kept.empty() && kept.front() == held) return;
    if (auto at = std::find(kept.begin(), kept.end(), held); at != kept.end()) kept.erase(at);
    kept.push_front(held);
    if (kept.size() > kRecentHeldDirs) kept.pop_back();
}

// Whether the file system at `fd` gives a file handle that names the inode for its whole life, as
// exporting it over NFS needs, and keeps a directory's inode number as long as it lives. FUSE's
// handle carries the node id, which a file system like bindfs gives anew once the kernel has
// evicted the inode of a directory nobody holds open; others, such as vfat's by default, go stale
// the same way, and overlayfs over two file systems numbers a directory anew each time. Those not
// listed know their directories by a mark.
bool stable_handles(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) raise_os_error("fstatfs", errno);
    switch (static_cast<uint64_t>(fs.f_type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0x6969:      // nfs: the server's own handle
            return true;
        default:
            return false;
    }
}

// Keeps age-based clean-ups out of the directory open at `fd` while it is held: systemd-tmpfiles
// passes over a directory on which a BSD lock is held. Shared, so that nobody waits on it; some
// file systems (FUSE) take no lock, and the directory is then held without.
void keep_clean_ups_out(int fd) { ::flock(fd, LOCK_SH | LOCK_NB); }

}  // namespace

MadeDir::KnownBy MadeDir::known_by(int fd) { return stable_handles(fd) ? KnownBy::numbers : KnownBy::mark; }

MadeDir::Identity MadeDir::identity_of(int fd, KnownBy known) {
    Identity id;
    struct statx st {};
    const unsigned wanted = STATX_INO | STATX_BTIME | STATX_UID | STATX_MODE;
    if (::statx(fd, "", AT_EMPTY_PATH, wanted, &st) != 0) raise_os_error("statx", errno);
    id.device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
    // The device stays the mount's; the rest may change while the directory lives, or be given
    // to another one. What a clean-up leaves of it, besides its mark, is its owner and mode: on a
    // file system that shows every owner as one user (or every mode as one), they are the same
    // for everyone and guard nothing between users, but they stay as they are.
    if (known == KnownBy::mark) {
        id.owner = st.stx_uid;
        id.mode = st.stx_mode & 07777;
        return id;
    }
    id.inode = st.stx_ino;
    if (st.stx_mask & STATX_BTIME) {
        id.born_sec = st.stx_btime.tv_sec;
        id.born_nsec = st.stx_btime.tv_nsec;
    }
    // A handle names the inode and its generation; file systems that cannot export give none, and
    // one that may change while the directory lives is not taken.
    if (!stable_handles(fd)) return id;
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(buffer);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (::name_to_handle_at(fd, "", handle, &mount_id, AT_EMPTY_PATH) == 0) {
        id.handle = std::to_string(handle->handle_type) + ":";
        id.handle.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);
    } else if (errno != EOPNOTSUPP && errno != EOVERFLOW) {
        raise_os_error("name_to_handle_at", errno);
    }
    return id;
}

MadeDir::MadeDir(const std::shared_ptr<const HeldDir>& made) : MadeDir(made, known_by(made->fd())) {}

MadeDir::MadeDir(const std::shared_ptr<const HeldDir>& made, KnownBy known)
    : path_(made->path()),
      follow_link_(made->follows_link()),
      options_(made->options()),
      known_(known),
      identity_(identity_of(made->fd(), known)),
      held_(made) {
    if (known_ == KnownBy::mark) identity_.mark = write_dir_mark(made->fd(), path_.string());
    keep_clean_ups_out(made->fd());
}

UniqueFd MadeDir::open_at_path(bool write_missing_mark) const {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link_ ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path_.c_str(), flags));
    if (!fd) {
        if (gone_from_path(errno, follow_link_)) return {};
        raise_os_error(path_.string(), errno);
    }
    Identity there = identity_of(fd.get(), known_);
    there.mark = identity_.mark;
    // Another device, owner or mode: another directory whatever it holds, whose mark is not read.
    if (there != identity_) return {};
    if (known_ == KnownBy::numbers) return fd;
    // Read and written through the descriptor opened. A mark that is there and differs was put
    // there; one that is missing was taken by a clean-up, as any old file, and is written again.
    const std::optional<std::string> mark = read_dir_mark(fd.get(), path_.string());
    if (mark && *mark != identity_.mark) return {};
    if (!mark && write_missing_mark) write_dir_mark(fd.get(), identity_.mark, path_.string());
    return fd;
}

std::shared_ptr<const HeldDir> MadeDir::hold() const {
    std::shared_ptr<const HeldDir> held = held_.lock();
    if (held) {
        // Open still: its inode cannot have been given to another directory.
        if (!held->at_path()) return nullptr;
    } else {
        UniqueFd fd = open_at_path(/*write_missing_mark=*/true);
        if (!fd) return nullptr;
        keep_clean_ups_out(fd.get());
        held = HeldDir::adopt(std::move(fd), path_, follow_link_, options_);
        held_ = held;
    }
    keep_recent(held);
    return held;
}

std::shared_ptr<const HeldDir> MadeDir::hold_after_look() const {
    std::shared_ptr<const HeldDir> held = held_.lock();
    if (!held) return hold();
    keep_recent(held);
    return held;
}

bool MadeDir::at_path() const {
    if (auto held = held_.lock()) return held->at_path();
    return static_cast<bool>(open_at_path(/*write_missing_mark=*/false));
}

void forget_recent_held_dirs() {
    if (RecentDirs* kept = recent()) kept->clear();
}

}  // namespace runtime::fs
