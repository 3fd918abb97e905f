/*
 * Looks up a path by its current stat() result, returns the kept text while the stamp agrees, and
 * otherwise rereads the file through one descriptor.
 */
#include "runtime/web/small_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "runtime/fs/unique_fd.hpp"

namespace runtime::web {

namespace {

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

std::shared_ptr<const std::string> SmallFiles::content(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxBytes) {
        entries_.erase(path);
        return nullptr;
    }
    if (auto kept = entries_.find(path); kept != entries_.end()) {
        // Shared ownership lets a response go on writing this text after its entry is erased.
        if (kept->second.stamp == fs::FileStamp::of(st)) return kept->second.content;
        entries_.erase(kept);
    }

    // O_NONBLOCK: a FIFO put in the file's place must not stall the loop.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // The path may have been replaced since stat(), so size and stamp below come from the opened
    // file.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxBytes) {
        return nullptr;
    }
    auto text = std::make_shared<std::string>(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text->size()) {
        ssize_t n = ::pread(fd.get(), text->data() + got, text->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // shrank or failed under us: the streaming path decides
        got += static_cast<size_t>(n);
    }
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t settled = nanoseconds(now) - std::chrono::nanoseconds(kSettleTime).count();
    // With the clock at 12.0 s, a file modified at 10.5 s is returned but not kept; at 12.6 s it
    // is kept.
    if (nanoseconds(st.st_mtim) < settled) {
        // Evicts whichever entry iteration yields first, not the oldest; `path` has no entry here,
        // so the insert stays within the bound.
        if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
        entries_[path] = Entry{fs::FileStamp::of(st), text};
    }
    return text;
}

}  // namespace runtime::web
