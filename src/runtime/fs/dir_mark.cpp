/*
 * Stores a directory's mark in a file reached through the directory's descriptor, and reads it
 * back. Writing fills a new temporary file and renames it into place, so a reader meets the old
 * mark or the complete new one. Reading keeps apart a missing mark, something there that is no
 * regular file, and errors that tell nothing.
 */
#include "runtime/fs/dir_mark.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"

namespace runtime::fs {

namespace {

std::string random_bytes(size_t n, const std::string& shown) {
    std::string out(n, '\0');
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the rest is
    // asked for again.
    for (size_t got = 0; got < n;) {
        const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            raise_os_error(shown, errno);
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, since a byte from 0x80 up could otherwise give a negative index; 0xA7 becomes
    // "a7".
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

}  // namespace

void write_dir_mark(int dirfd, std::string_view mark, const std::string& shown) {
    const std::string context = shown + "/" + std::string(kDirMarkName);
    // A partial file's name, as extraction gives its own: listings leave such names out.
    const std::string temp = ".korvex-part.mark." + hex(random_bytes(8, context));
    // O_EXCL fails on a name already taken, so the handler below only unlinks a name this call
    // created.
    UniqueFd out(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) raise_os_error(context, errno);
    try {
        for (size_t done = 0; done < mark.size();) {
            const ssize_t n = ::write(out.get(), mark.data() + done, mark.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                raise_os_error(context, errno);
            }
            done += static_cast<size_t>(n);
        }
        // Released first, so the handler does not close the same number again; a failed close
        // raises before the rename, leaving an existing mark as it was.
        if (::close(out.release()) != 0) raise_os_error(context, errno);
        if (::renameat(dirfd, temp.c_str(), dirfd, std::string(kDirMarkName).c_str()) != 0) {
            raise_os_error(context, errno);
        }
    } catch (...) {
        out.reset();
        ::unlinkat(dirfd, temp.c_str(), 0);
        throw;
    }
}

std::string write_dir_mark(int dirfd, const std::string& shown) {
    std::string mark = random_bytes(kDirMarkBytes, shown + "/" + std::string(kDirMarkName));
    write_dir_mark(dirfd, mark, shown);
    return mark;
}

std::optional<std::string> read_dir_mark(int dirfd, const std::string& shown) {
    const std::string context = shown + "/" + std::string(kDirMarkName);
    // Never waits on what someone else put there (a FIFO), never follows a link.
    UniqueFd in(::openat(dirfd, std::string(kDirMarkName).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) {
        // Saved because fstatat may overwrite errno.
        const int err = errno;
        if (err == ENOENT) return std::nullopt;
        // A link, or a socket or device that does not open: put there, never left by a clean-up.
        struct stat there {};
        const bool planted = ::fstatat(dirfd, std::string(kDirMarkName).c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                             !S_ISREG(there.st_mode);
        if (err == ELOOP || planted) return std::string();
        raise_os_error(context, err);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) raise_os_error(context, errno);
    // A FIFO gets this far, since O_NONBLOCK lets it open without a writer.
    if (!S_ISREG(st.st_mode)) return std::string();
    // One spare byte: a 20-byte file reads as 17 bytes and cannot equal a 16-byte mark.
    std::string mark(kDirMarkBytes + 1, '\0');
    size_t got = 0;
    while (got < mark.size()) {
        const ssize_t n = ::read(in.get(), mark.data() + got, mark.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) raise_os_error(context, errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    mark.resize(got);
    return mark;
}

}  // namespace runtime::fs
