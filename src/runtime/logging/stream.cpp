#include "runtime/logging/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "runtime/error.hpp"
#include "runtime/logging/fork_locks.hpp"

namespace runtime::logging {

FdStream::FdStream(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {
    struct stat st {};
    appends_ = owned_ && fd_ >= 0 && (::fcntl(fd_, F_GETFL) & O_APPEND) && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

FdStream::~FdStream() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void FdStream::write_bytes(std::string_view text) {
    if (fd_ < 0) throw ValueError("I/O operation on closed file.");
    while (!text.empty()) {
        // The system call itself: the C library's write is a cancellation point and pays for
        // that with two atomic operations a call, a fifth of a record's cost; no thread here is
        // ever cancelled.
        ssize_t n = appends_ ? ::syscall(SYS_pwrite64, fd_, text.data(), text.size(), 0)
                             : ::syscall(SYS_write, fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error(name_, errno);
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void FdStream::close() {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    // Not retried on EINTR: the descriptor is gone either way on Linux.
    if (owned_ && ::close(fd) != 0) raise_os_error(name_, errno);
}

std::shared_ptr<FdStream> open_file_stream(const std::string& path, std::string_view mode) {
    int flags = O_WRONLY | O_CLOEXEC | O_CREAT;
    if (mode.find('+') != std::string_view::npos) flags = (flags & ~O_WRONLY) | O_RDWR;
    if (mode.find('a') != std::string_view::npos) flags |= O_APPEND;
    else if (mode.find('w') != std::string_view::npos) flags |= O_TRUNC;
    else if (mode.find('x') != std::string_view::npos) flags |= O_EXCL;
    else throw ValueError("invalid mode: '" + std::string(mode) + "'");
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) raise_os_error(path, errno);
    return std::make_shared<FdStream>(fd, path, true);
}

namespace {
std::shared_ptr<Stream> original(int fd) {
    static const auto out = std::make_shared<FdStream>(1, "<stdout>", false);
    static const auto err = std::make_shared<FdStream>(2, "<stderr>", false);
    return fd == 1 ? std::shared_ptr<Stream>(out) : std::shared_ptr<Stream>(err);
}

// The slots' lock is held across fork and made fresh in the child (see handler.hpp).
struct Slots {
    std::mutex mutex;
    std::shared_ptr<Stream> out = original(1);
    std::shared_ptr<Stream> err = original(2);
};
void lock_slots();
void unlock_slots();
void reinit_slots();
Slots& slots() {
    static Slots* s = [] {
        register_fork_lock(kStreamSlotsLock, {&lock_slots, &unlock_slots, &reinit_slots});
        return new Slots;  // used by handlers that outlive static destruction
    }();
    return *s;
}
void lock_slots() { slots().mutex.lock(); }
void unlock_slots() { slots().mutex.unlock(); }
void reinit_slots() { new (&slots().mutex) std::mutex(); }

std::shared_ptr<Stream> read_slot(int fd) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    return fd == 1 ? s.out : s.err;
}
void write_slot(int fd, std::shared_ptr<Stream> stream) {
    auto& s = slots();
    std::lock_guard lock(s.mutex);
    (fd == 1 ? s.out : s.err) = stream ? std::move(stream) : original(fd);
}
}  // namespace

std::shared_ptr<Stream> stdout_stream() { return read_slot(1); }
std::shared_ptr<Stream> stderr_stream() { return read_slot(2); }
void set_stdout_stream(std::shared_ptr<Stream> stream) { write_slot(1, std::move(stream)); }
void set_stderr_stream(std::shared_ptr<Stream> stream) { write_slot(2, std::move(stream)); }

}  // namespace runtime::logging
