// The section log save: a section's whole log as a file in /tmp, offered for download.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/parser/core/section_support.hpp"
#include "korvex/log/commands/web/download_name.hpp"
#include "korvex/log/commands/web/run_served.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "korvex/log/commands/web/server_common.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace web = runtime::web;
using namespace server_detail;
using runtime::text::format;

namespace {

// A section's log written in /tmp under a name of its own, open to read, for the name `path`
// (/tmp/<stem>.log) it is to be saved as. Removed when it is let go before it was put in place
// (put_in_place): a save that was not answered leaves nothing behind. Loop thread, once made.
class WrittenLog {
public:
    WrittenLog(std::string path, std::string own_name, runtime::fs::UniqueFd file)
        : path_(std::move(path)), own_name_(std::move(own_name)), file_(std::move(file)) {}
    WrittenLog(WrittenLog&& other) noexcept
        : path_(std::move(other.path_)), own_name_(std::exchange(other.own_name_, {})), file_(std::move(other.file_)) {}
    WrittenLog& operator=(WrittenLog&&) = delete;
    ~WrittenLog() {
        if (!own_name_.empty()) ::unlink(own_name_.c_str());
    }

    // Renames the file over `path`, which replaces a link there instead of following it and
    // leaves a download of the previous content reading its own file. A name the rename may not
    // take (another user's file in the sticky /tmp, a directory) is left as it is, and the file
    // stays under its own name, which one warning tells: section ids repeat across jobs, and the
    // one who saved a section first must not keep every other user of the machine from saving it.
    // `kept` holds the copies so kept, by the name asked for: the one kept before for `path` goes.
    // Returns the file, open to read: the answer is sent from it and not from `path`, which a save
    // of the same section id (from another archive) may replace before the answer goes out.
    runtime::fs::UniqueFd put_in_place(std::map<std::string, std::string>& kept) {
        std::string own_name = std::exchange(own_name_, {});
        const bool taken = ::rename(own_name.c_str(), path_.c_str()) == 0;
        const int refused = errno;
        // A file this viewer made in the sticky /tmp: no one but its owner (and root) renames it.
        if (auto earlier = kept.find(path_); earlier != kept.end()) {
            ::unlink(earlier->second.c_str());
            kept.erase(earlier);
        }
        if (!taken) {
            logger().warning(format("Section log saved as {}: the name {} could not be taken: [Errno {}] {}", own_name,
                                    path_, refused, std::strerror(refused)));
            kept.emplace(path_, std::move(own_name));
        }
        return std::move(file_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_, own_name_;
    runtime::fs::UniqueFd file_;
};

// The section's log window written for `path` (/tmp/<stem>.log), streamed from the log file (a
// task log of several GB never sits in memory), under a name of its own beside it,
// /tmp/<stem>.<random hex>.log, created exclusively, mode 0600, never through a link. Errors name
// `path`, the name the user asked for; a failed write leaves nothing behind. Blocking: on a worker.
std::pair<std::string, runtime::fs::UniqueFd> write_private_file(const std::string& path,
                                                                 const runtime::fs::FileAt& logfile,
                                                                 int64_t log_start, int64_t log_size) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char mark[24];
    std::snprintf(mark, sizeof mark, ".%016llx.log", static_cast<unsigned long long>(rng()));
    std::string own_name = path.substr(0, path.size() - std::string_view(".log").size()) + mark;
    runtime::fs::UniqueFd file(::open(own_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) runtime::raise_os_error(path, errno);
    try {
        copy_window(logfile, log_start, log_size, file.get(), path);
    } catch (...) {
        ::unlink(own_name.c_str());
        throw;
    }
    return {std::move(own_name), std::move(file)};
}

// The section's whole log written for /tmp/<section_id>.log (write_private_file).
runtime::aio::Task<WrittenLog> write_section_log(std::shared_ptr<parser::LogSection> section) {
    runtime::fs::FileAt logfile = co_await parser::readable_logfile(*section);
    // Named after the section, as a name every desktop system can save: the download keeps it.
    std::string path = "/tmp/" + desktop_safe_stem(runtime::str(section->at("section_id"))) + ".log";
    auto write = [path, logfile = std::move(logfile), start = section->log_start, size = section->log_size] {
        return write_private_file(path, logfile, start, size);
    };
    auto [own_name, file] = co_await runtime::aio::offload(std::move(write));
    co_return WrittenLog(std::move(path), std::move(own_name), std::move(file));
}

// The save's answer for the section of one run (RunAnswer). What was written is put in place only
// once it is known to be that run's, whole.
runtime::aio::Task<std::optional<web::Response>> saved_log_answer(const LogViewerServer& server,
                                                                  std::map<std::string, std::string>& kept,
                                                                  std::string section_uuid, NamedSection named,
                                                                  bool last) {
    if (is_robot(*named.result)) {
        const std::string text = "Service not yet supports log read and save on robot format!";
        logger().debug(text);
        co_return server.error_answer(text, 400);
    }
    // Read as every read of the archive's files: a log that a clean-up removes on the way is brought
    // back and written again; and from the run the section is of.
    std::function<runtime::aio::Task<WrittenLog>()> write = [section = named.section, section_uuid] {
        return write_section_log(require_section(section, section_uuid));
    };
    std::function<runtime::aio::Task<WrittenLog>()> restored = [archive = named.result->archive, section = named.section, write] {
        if (!section) return write();
        return archive->restoring<WrittenLog>(archive->log_base(section->logfile), section->logfile, write);
    };
    RunRead<WrittenLog> written = co_await read_of_run(named, std::move(restored), last);
    if (written.again()) co_return std::nullopt;
    if (written.failure) {
        std::string message =
            "Exception encountered when read and save log content of a section: " + runtime::error_message(written.failure);
        logger().debug(message);
        co_return server.error_answer(message, 500);
    }
    runtime::fs::UniqueFd file = written.value->put_in_place(kept);
    co_return attachment_answer(written.value->path(), std::move(file));
}

}  // namespace

LogViewerServer::Task<web::Response> LogViewerServer::log_save(Request request) {
    const std::string result_uuid = request.match_info("result_uuid");
    const std::string section_uuid = request.match_info("section_uuid");
    // Not caught here: a result that cannot be obtained is the error middleware's 500.
    NamedSection named;
    named.result = co_await archives->get_results(result_uuid);
    named.section = named.result->get_section(section_uuid);
    RunAnswer answer = [this, section_uuid](NamedSection n, bool last) {
        return saved_log_answer(*this, kept_saves_, section_uuid, std::move(n), last);
    };
    std::optional<web::Response> answered =
        co_await answer_from_run_served(*archives, result_uuid, section_uuid, std::move(named), std::move(answer));
    if (!answered) throw runtime::RuntimeError(format("Result {} could not be had", result_uuid));
    co_return std::move(*answered);
}

}  // namespace korvex::log::commands
