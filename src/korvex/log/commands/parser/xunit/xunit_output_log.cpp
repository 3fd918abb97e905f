/*
 * Buffers appended text and writes it to a temporary file, which commit renames to the final path.
 * An open descriptor marks uncommitted work: the first append sets it, commit releases it, and the
 * destructor removes the temporary file only while it is still set.
 */
#include "korvex/log/commands/parser/xunit/xunit_output_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands::parser {

namespace {
constexpr size_t kFlushBytes = 1 << 20;
}

OutputLog::~OutputLog() {
    if (fd_) {
        fd_.reset();
        ::unlink(temp_.c_str());
    }
}

std::pair<int64_t, int64_t> OutputLog::append(std::string_view text) {
    if (!fd_) {
        static std::atomic<uint64_t> counter{0};
        temp_ = path_;
        // The process id and a process-wide counter keep the temporary names of logs with the same
        // final path apart.
        temp_ += runtime::text::format(".{}.{}.tmp", static_cast<long>(::getpid()), counter.fetch_add(1));
        fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_) runtime::raise_os_error(temp_.string(), errno);
    }
    // Offsets include text still in the buffer: after 5 bytes, appending 3 more returns {5, 3},
    // flushed or not.
    const int64_t offset = size_;
    buffer_.append(text);
    size_ += static_cast<int64_t>(text.size());
    if (buffer_.size() >= kFlushBytes) flush();
    return {offset, static_cast<int64_t>(text.size())};
}

void OutputLog::flush() {
    const char* data = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) runtime::raise_os_error(temp_.string(), errno);
        data += n;
        left -= static_cast<size_t>(n);
    }
    buffer_.clear();
}

void OutputLog::commit() {
    if (!fd_) return;
    flush();
    fd_.reset();
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        // unlink may change errno, so the rename's error is saved first.
        const int err = errno;
        ::unlink(temp_.c_str());
        runtime::raise_os_error(path_.string(), err);
    }
}

}  // namespace korvex::log::commands::parser
