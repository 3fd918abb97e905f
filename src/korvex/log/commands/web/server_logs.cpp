// The section log save: a section's whole log as a file in /tmp, offered for download.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <random>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/parser/core/kept_executions.hpp"
#include "korvex/log/commands/parser/core/section_support.hpp"
#include "korvex/log/commands/web/download_name.hpp"
#include "korvex/log/commands/web/run_served.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "korvex/log/commands/web/server_common.hpp"
#include "korvex/log/commands/utils.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace web = runtime::web;
using namespace server_detail;
using runtime::text::format;

namespace {

// Writes the section's log window as `path`, streamed from the log file (a task log of several
// GB never sits in memory): first to a private temporary name (created exclusively, mode 0600,
// never through a link), then renamed over `path`, which replaces a link there instead of
// following it, and leaves a download of the previous content reading its own file. Returns the
// file written, open to read: the answer is sent from it and not from `path`, which a save of
// the same section id (from another archive) may replace before the answer goes out. Blocking.
runtime::fs::UniqueFd write_private_file(const std::string& path, const runtime::fs::FileAt& logfile,
                                         int64_t log_start, int64_t log_size) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string temporary = path + ".tmp" + std::to_string(rng());
    runtime::fs::UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) runtime::raise_os_error(temporary, errno);
    try {
        copy_window(logfile, log_start, log_size, fd.get());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary.c_str());
        runtime::raise_os_error(path, err);
    }
    return fd;
}

// A section's log saved: the file written, open to read, and where it was put.
struct SavedLog {
    std::string path;
    runtime::fs::UniqueFd file;
};

// Saves the section's whole log as /tmp/<section_id>.log (write_private_file).
runtime::aio::Task<SavedLog> save_section_log(std::shared_ptr<parser::LogSection> section) {
    runtime::fs::FileAt logfile = co_await parser::readable_logfile(*section);
    SavedLog saved;
    // Named after the section, as a name every desktop system can save: the download keeps it.
    saved.path = "/tmp/" + desktop_safe_stem(runtime::str(section->at("section_id"))) + ".log";
    auto save = [path = saved.path, logfile = std::move(logfile), start = section->log_start, size = section->log_size] {
        return write_private_file(path, logfile, start, size);
    };
    saved.file = co_await runtime::aio::offload(std::move(save));
    co_return saved;
}

// The save's answer for the section of one run (RunAnswer).
runtime::aio::Task<std::optional<web::Response>> saved_log_answer(const LogViewerServer& server, std::string section_uuid,
                                                                  NamedSection named, bool last) {
    if (is_robot(*named.result)) {
        const std::string text = "Service not yet supports log read and save on robot format!";
        logger().debug(text);
        co_return server.error_answer(text, 400);
    }
    SavedLog saved;
    std::exception_ptr failure;
    try {
        const std::shared_ptr<parser::LogSection> section = require_section(named.section, section_uuid);
        // Read as every read of the archive's files: a log that a clean-up removes on the way is
        // brought back and saved again; and from the run the section is of.
        ArchiveBase& archive = *section->archive;
        std::function<runtime::aio::Task<SavedLog>()> save = [section] { return save_section_log(section); };
        std::function<runtime::aio::Task<SavedLog>()> restored = [&archive, section, save] {
            return archive.restoring<SavedLog>(archive.log_base(section->logfile), section->logfile, save);
        };
        saved = co_await archive.of_run<SavedLog>(named.result, std::move(restored));
    } catch (const RunChanged&) {
        if (!last) co_return std::nullopt;
        failure = std::current_exception();
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) {
        std::string message = "Exception encountered when read and save log content of a section: " + runtime::error_message(failure);
        logger().debug(message);
        co_return server.error_answer(message, 500);
    }
    co_return attachment_answer(saved.path, std::move(saved.file));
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
        return saved_log_answer(*this, section_uuid, std::move(n), last);
    };
    std::optional<web::Response> answered =
        co_await answer_from_run_served(*archives, result_uuid, section_uuid, std::move(named), std::move(answer));
    if (!answered) throw runtime::RuntimeError(format("Result {} could not be had", result_uuid));
    co_return std::move(*answered);
}

}  // namespace korvex::log::commands
