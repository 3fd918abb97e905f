/*
 * Opens the client's connection with blocking calls and cuts the byte stream into frames.
 * connect_reporter opens the socket, reads the greeting through a temporary BlockingLines and
 * hands back the descriptor along with the bytes that reader had left over, which would otherwise
 * be lost with it. A caller then sends its request with write_all and reads on with a reader of
 * its own. A reader borrows the descriptor and does not close it.
 */
#include "korvex/reporter/line_channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "korvex/reporter/protocol.hpp"
#include "runtime/error.hpp"

namespace korvex::reporter::detail {

using runtime::Value;

// Keeps start_ <= scanned_ <= buffer_.size(): bytes before start_ are consumed, and those from
// there to scanned_ hold no newline. The search resumes at scanned_, so a long frame arriving in
// pieces is not scanned again from its beginning.
runtime::Value BlockingLines::next(std::chrono::milliseconds timeout) {
    for (;;) {
        const char* begin = buffer_.data() + start_;
        const void* nl = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
        if (nl) {
            size_t end = static_cast<const char*>(nl) - buffer_.data();
            std::string_view line(begin, end - start_);
            start_ = scanned_ = end + 1;
            return decode_frame(line);
        }
        scanned_ = buffer_.size();
        if (buffer_.size() - start_ > kMaxFrameBytes)
            throw runtime::ValueError("reporter frame exceeds " + std::to_string(kMaxFrameBytes) + " bytes: " + context_);
        // Moves the remainder only once the consumed part is at least half the buffer: with start_
        // 600 of 1000 bytes, 400 move to the front and scanned_ drops from 1000 to 400.
        if (start_ > 0 && start_ >= buffer_.size() / 2) {
            buffer_.erase(0, start_);
            scanned_ -= start_;
            start_ = 0;
        }
        pollfd p{fd_, POLLIN, 0};
        // Each pass waits the full timeout again, so it limits the silence between reads, not the
        // time for a whole frame.
        int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) runtime::raise_os_error(context_, errno);
        if (ready == 0) throw runtime::OSError("reporter did not answer within " +
                                               std::to_string(timeout.count()) + " ms: '" + context_ + "'");
        size_t old = buffer_.size();
        buffer_.resize(old + 65536);
        ssize_t n = ::read(fd_, buffer_.data() + old, 65536);
        if (n < 0) {
            buffer_.resize(old);
            if (errno == EINTR || errno == EAGAIN) continue;
            runtime::raise_os_error(context_, errno);
        }
        buffer_.resize(old + static_cast<size_t>(n));
        if (n == 0) throw runtime::OSError("reporter closed the connection before answering: '" + context_ + "'");
    }
}

std::string BlockingLines::take_rest() {
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = scanned_ = 0;
    return rest;
}

runtime::fs::UniqueFd connect_reporter(const std::string& path, std::chrono::milliseconds timeout, std::string& rest) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, leaving room for the terminating zero
    // that the zero-initialised addr supplies.
    if (path.size() >= sizeof addr.sun_path) runtime::raise_os_error(path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.data(), path.size());
    runtime::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) runtime::raise_os_error(path, errno);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    // ENOENT: no socket file; ECONNREFUSED: a socket file nobody listens on (the job is gone).
    if (rc < 0) runtime::raise_os_error(path, errno);

    BlockingLines lines(fd.get(), path);
    Value hello = lines.next(timeout);
    const Value* type = hello.find("type");
    if (!type || !type->is_text() || type->as_text() != "hello")
        throw runtime::OSError("reporter at '" + path + "' did not greet: " + runtime::str(hello));
    rest = lines.take_rest();
    return fd;
}

void write_all(int fd, const std::string& data, const std::string& context) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE; after a short
        // send the loop continues from done.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            runtime::raise_os_error(context, errno);
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace korvex::reporter::detail
