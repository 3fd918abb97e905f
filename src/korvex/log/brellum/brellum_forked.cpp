// Task logs of forked children: the after-fork switch, the consolidation at the child's exit
// and the flock that keeps a child's block whole in its parent's log.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "korvex/log/brellum/brellum.hpp"
#include "korvex/runvane/runvane.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/process/after_fork.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;
namespace process = runtime::process;

namespace {

constexpr int kFinalizerPriority = -9999;

logging::Logger& module_logger() { return logging::get_logger("korvex.log.brellum"); }

void run_forked_hook(void* object) { TaskLogHandler::forked(*static_cast<TaskLogHandler*>(object)); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int open_or_raise(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) runtime::raise_os_error(path, errno);
    return fd;
}

// An exclusive flock for the life of the object.
class ExclusiveFlock {
public:
    ExclusiveFlock(int fd, const std::string& path) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) runtime::raise_os_error(path, errno);
    }
    ~ExclusiveFlock() { ::flock(fd_, LOCK_UN); }
    ExclusiveFlock(const ExclusiveFlock&) = delete;
    ExclusiveFlock& operator=(const ExclusiveFlock&) = delete;

private:
    int fd_;
};

void write_all(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            runtime::raise_os_error(path, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

std::string replace_all(std::string text, std::string_view field, std::string_view value) {
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
        text.replace(at, field.size(), value);
    return text;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ForkLogfileScope::~ForkLogfileScope() {
    try {
        {
            std::lock_guard lock(handler_.mutex());
            handler_.on_fork_logfile_.reset();
        }
        handler_.consolidate_forked_logs_.store(previous_consolidate_);
        if (!registered_) handler_.disableForked();
    } catch (...) {
        // A destructor must not throw; the settings above are already back.
    }
}

TaskLogHandler::~TaskLogHandler() {
    // The registry does not own its objects: a destroyed handler must not be called in a child.
    for (const auto& entry : process::after_fork_entries())
        if (entry.object == this) process::remove_after_fork(entry.key);
    close_write_lock_fd();
}

void TaskLogHandler::set_consolidate(bool consolidate) {
    // Once on, writes stay locked: a child forked meanwhile may consolidate later.
    if (consolidate) lock_writes_.store(true);
    consolidate_forked_logs_.store(consolidate);
}

bool TaskLogHandler::forkRegistered() const {
    for (const auto& entry : process::after_fork_entries())
        if (entry.object == this) return true;
    return false;
}

void TaskLogHandler::enableForked(bool consolidate) {
    if (!forkRegistered()) {
        process::register_after_fork(static_cast<void*>(this), &run_forked_hook);
        module_logger().debug("Enabled forked tasklog generation");
    } else {
        module_logger().debug("Forked tasklog generation is already enabled");
    }
    set_consolidate(consolidate);
}

void TaskLogHandler::disableForked() {
    for (const auto& entry : process::after_fork_entries()) {
        if (entry.object == this) {
            process::remove_after_fork(entry.key);
            module_logger().debug("Disabled forked tasklog generation");
            return;
        }
    }
    module_logger().debug("Forked tasklog generation was not enabled.");
}

ForkLogfileScope TaskLogHandler::next_fork_logfile(std::optional<std::string> logfile, std::optional<bool> consolidate) {
    bool current = consolidate_forked_logs_.load();
    // Neither false nor no value turns consolidation off here.
    bool effective = consolidate.value_or(false) ? true : current;
    bool registered = forkRegistered();
    if (!registered) enableForked();
    {
        std::lock_guard lock(mutex());
        on_fork_logfile_ = std::move(logfile);
    }
    set_consolidate(effective);
    return ForkLogfileScope(*this, current, registered);
}

ForkLogfileScope TaskLogHandler::consolidate_next_forked_logfile() { return next_fork_logfile(std::nullopt, true); }

std::optional<std::string> TaskLogHandler::on_fork_logfile() {
    std::lock_guard lock(mutex());
    return on_fork_logfile_;
}

void TaskLogHandler::forked(TaskLogHandler& instance) {
    std::string parent_logfile = instance.logfile();
    if (parent_logfile.empty()) return;
    std::string pid = std::to_string(::getpid());
    std::optional<std::string> chosen = instance.on_fork_logfile();
    std::string child_logfile = chosen && !chosen->empty()
                                    ? *chosen
                                    : replace_all(replace_all(instance.forked_log_pattern, "{parent}", parent_logfile), "{pid}", pid);
    bool consolidate = instance.consolidate_forked_logs_.load();
    if (!consolidate) module_logger().info("Forked process " + pid + " started, log: " + child_logfile);
    instance.changeFile(child_logfile);
    {
        std::lock_guard lock(instance.mutex());
        instance.on_fork_logfile_.reset();
    }
    if (consolidate) {
        module_logger().info(">>>> Begin child log " + child_logfile);
        TaskLogHandler* handler = &instance;
        process::register_finalizer([handler, parent_logfile] { handler->forked_finalizer(parent_logfile); },
                                    kFinalizerPriority);
    }
}

void TaskLogHandler::forked_finalizer(const std::string& parent_logfile, bool del) {
    module_logger().info("<<<< End child log " + logfile());
    std::lock_guard lock(mutex());
    close();
    const std::string child_logfile = logfile_;
    int64_t parent_logfile_size = 0;
    {
        Fd in(open_or_raise(child_logfile, O_RDONLY));
        Fd out(open_or_raise(parent_logfile, O_WRONLY | O_APPEND | O_CREAT));
        // Other children and the parent's handler take the same lock: the block lands whole,
        // and at the size measured here.
        ExclusiveFlock exclusive(out.get(), parent_logfile);
        struct stat st {};
        if (::fstat(out.get(), &st) != 0) runtime::raise_os_error(parent_logfile, errno);
        parent_logfile_size = static_cast<int64_t>(st.st_size);
        char chunk[64 * 1024];
        for (;;) {
            ssize_t n = ::read(in.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                runtime::raise_os_error(child_logfile, errno);
            }
            if (n == 0) break;
            write_all(out.get(), chunk, static_cast<size_t>(n), parent_logfile);
        }
    }
    if (!del) return;
    if (process::is_module_loaded("korvex.runvane")) {
        auto client = runvane::runtime().reporter.client;
        if (!client) throw runtime::TypeError("the job runner has no reporter client");
        try {
            client->update_logfile_data(
                {.logfile = child_logfile, .parent_logfile = parent_logfile, .parent_logfile_size = parent_logfile_size});
        } catch (const std::exception& e) {
            module_logger().debug("Could not update the logs for " + base_name(child_logfile) + " because of " + e.what());
        }
    }
    if (::unlink(child_logfile.c_str()) != 0) runtime::raise_os_error(child_logfile, errno);
}

int TaskLogHandler::write_lock_fd() {
    long pid = logging::current_pid();
    if (write_lock_fd_ >= 0 && (write_lock_pid_ != pid || write_lock_path_ != logfile_)) close_write_lock_fd();
    if (write_lock_fd_ < 0) {
        int fd = ::open(logfile_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) fd = ::open(logfile_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) runtime::raise_os_error(logfile_, errno);
        write_lock_fd_ = fd;
        write_lock_pid_ = pid;
        write_lock_path_ = logfile_;
    }
    return write_lock_fd_;
}

void TaskLogHandler::close_write_lock_fd() {
    // Closing a descriptor inherited from the parent leaves the parent's lock alone: the
    // parent still holds its own descriptor of that open file.
    if (write_lock_fd_ >= 0) ::close(write_lock_fd_);
    write_lock_fd_ = -1;
}

logging::FdStream* TaskLogHandler::shared_append_file() const {
    // Only a plain append stream: an encoding stream's converter serves one write at a time, and
    // with consolidation each write takes the flock in the order of the exclusive lock.
    if (lock_writes_.load(std::memory_order_relaxed) || !stream_) return nullptr;
    logging::Stream& stream = *stream_;
    if (typeid(stream) != typeid(logging::FdStream)) return nullptr;
    auto& file = static_cast<logging::FdStream&>(stream);
    return file.appends_whole() ? &file : nullptr;
}

bool TaskLogHandler::emit_shared(std::string_view text) {
    logging::FdStream* file = shared_append_file();
    if (!file) return false;
    file->FdStream::write(text);  // the type is known: no virtual call
    return true;
}

void TaskLogHandler::emit_prepared(std::string& text) {
    // The handler's own stream, used under its lock: no copy of the shared pointer per record.
    if (!stream_) throw runtime::ValueError("I/O operation on closed file.");
    std::optional<ExclusiveFlock> exclusive;
    if (lock_writes_.load(std::memory_order_relaxed) && !logfile_.empty()) exclusive.emplace(write_lock_fd(), logfile_);
    stream_->write(text);
    stream_->flush();
}

}  // namespace korvex::log::brellum
