// The task-log file handler: file switches, appends and close under the handler's lock.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "korvex/log/brellum/brellum.hpp"
#include "runtime/error.hpp"
#include "runtime/text/utf8.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNullDevice = "/dev/null";

// "~" and "~user" at the start, as the runtime's expanduser does.
std::string expand_home(const std::string& name) {
    if (name.empty() || name[0] != '~') return name;
    size_t slash = name.find('/');
    std::string user = name.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty() && std::getenv("HOME")) {
        home = std::getenv("HOME");
    } else {
        const passwd* pw = user.empty() ? ::getpwuid(::getuid()) : ::getpwnam(user.c_str());
        if (!pw || !pw->pw_dir) return name;
        home = pw->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + (slash == std::string::npos ? "" : name.substr(slash));
}

// Absolute against the current directory, with ".", ".." and repeated separators removed.
std::string absolute_normalised(const std::string& name) {
    fs::path p = fs::path(name).is_absolute() ? fs::path(name) : fs::current_path() / name;
    std::string out = p.lexically_normal().string();
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The length of `data` without an incomplete UTF-8 sequence at its end.
size_t complete_utf8_prefix(const std::string& data) {
    size_t size = data.size();
    for (size_t back = 1; back <= 3 && back <= size; ++back) {
        unsigned char c = static_cast<unsigned char>(data[size - back]);
        if (c < 0x80) return size;
        if (c >= 0xC0) {
            size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return need > back ? size - back : size;
        }
    }
    return size;
}

std::string directory_part(const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return {};
    std::string dir = name.substr(0, slash);
    // "/x" has the directory "/", and "a//b" the directory "a".
    size_t end = dir.find_last_not_of('/');
    return end == std::string::npos ? std::string("/") : dir.substr(0, end + 1);
}

}  // namespace

TaskLogHandler::TaskLogHandler(std::optional<std::string> logfile, std::string mode, std::optional<std::string> encoding,
                               bool coloured)
    : StreamHandler(NoStream{}), mode_(std::move(mode)), encoding_(std::move(encoding)) {
    prepares_direct_ = true;
    resolve(logfile, true);
    history_.push_back(logfile_);
    stream_ = _open();
    set_name("TaskLog-" + logfile_);
    set_coloured(coloured);
}

void TaskLogHandler::resolve(const std::optional<std::string>& name, bool constructing) {
    if (!name || name->empty()) {
        logfile_.clear();
        if (constructing) logdir_ = fs::current_path().string();
        return;
    }
    if (constructing) {
        logfile_ = absolute_normalised(expand_home(*name));
        logdir_ = directory_part(*name);
    } else if (!name->empty() && (*name)[0] == '/') {
        logfile_ = absolute_normalised(*name);
        logdir_ = directory_part(*name);
    } else {
        logfile_ = logdir_.empty() ? *name : logdir_ + "/" + *name;
    }
}

std::shared_ptr<logging::Stream> TaskLogHandler::_open() {
    return logging::open_file_stream(logfile_.empty() ? kNullDevice : logfile_, mode_, encoding_);
}

void TaskLogHandler::set_coloured(bool coloured) {
    coloured_ = coloured;
    if (coloured) set_formatter(std::make_shared<ColouredTaskLogFormatter>());
    else set_formatter(std::make_shared<TaskLogFormatter>());
}

void TaskLogHandler::changeFile(const std::optional<std::string>& name) {
    std::lock_guard lock(mutex());
    if (stream_) {
        stream_->flush();
        stream_->close();
    }
    resolve(name, false);
    history_.push_back(name);
    stream_ = _open();
    set_name("TaskLog-" + logfile_);
}

void TaskLogHandler::concatenateLog(const std::string& name, bool del) {
    std::lock_guard lock(mutex());
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) runtime::raise_os_error(name, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!stream_) throw runtime::ValueError("I/O operation on closed file.");
    // While forked children may consolidate into this log, the copy is one block under the same
    // flock as every record.
    struct Unlock {
        int fd = -1;
        ~Unlock() {
            if (fd >= 0) ::flock(fd, LOCK_UN);
        }
    } unlock;
    if (lock_writes_.load() && !logfile_.empty()) {
        int lock_fd = write_lock_fd();
        while (::flock(lock_fd, LOCK_EX) != 0)
            if (errno != EINTR) runtime::raise_os_error(logfile_, errno);
        unlock.fd = lock_fd;
    }
    // Read as text in the platform's encoding (UTF-8, strict) with universal newlines: CR LF and
    // a lone CR become LF. The stream then writes it in the handler's encoding. Fixed-size
    // chunks: a child's log may be large; a character or a CR LF split by a chunk's end is
    // carried over to the next chunk.
    char chunk[64 * 1024];
    std::string carry;
    size_t consumed = 0;
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            runtime::raise_os_error(name, errno);
        }
        const bool end = n == 0;
        std::string data = std::move(carry);
        carry.clear();
        data.append(chunk, static_cast<size_t>(n));
        size_t keep = end ? data.size() : complete_utf8_prefix(data);
        if (!end && keep > 0 && data[keep - 1] == '\r') --keep;
        carry = data.substr(keep);
        data.resize(keep);
        runtime::text::check_utf8(data, consumed);
        consumed += keep;
        std::string text;
        text.reserve(data.size());
        for (size_t i = 0; i < data.size(); ++i) {
            if (data[i] != '\r') text += data[i];
            else {
                text += '\n';
                if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
            }
        }
        if (!text.empty()) stream_->write(text);
        if (end) break;
    }
    if (del && ::unlink(name.c_str()) != 0) runtime::raise_os_error(name, errno);
}

void TaskLogHandler::close() {
    std::lock_guard lock(mutex());
    if (stream_) {
        auto stream = std::move(stream_);
        stream_.reset();
        stream->flush();
        stream->close();
    }
    close_write_lock_fd();
    StreamHandler::close();
}

std::string TaskLogHandler::logfile() {
    std::lock_guard lock(mutex());
    return logfile_;
}

std::string TaskLogHandler::logdir() {
    std::lock_guard lock(mutex());
    return logdir_;
}

std::vector<std::optional<std::string>> TaskLogHandler::history() {
    std::lock_guard lock(mutex());
    return history_;
}

}  // namespace korvex::log::brellum
