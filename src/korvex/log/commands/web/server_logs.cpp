// Section and command log answers, and the section log save.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string_view>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/parser/core/kept_executions.hpp"
#include "korvex/log/commands/parser/core/section_support.hpp"
#include "korvex/log/commands/web/download_name.hpp"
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

constexpr const char* kNoLogContent = "Exception encountered when get log content of the section:";

// A section's log written in /tmp (write_private_file): the file, open to read, and, when the
// name asked for could not be taken, the name of this user's own it stays under and why.
struct WrittenLog {
    runtime::fs::UniqueFd file;
    std::string kept;  // empty when the file was renamed to the name asked for
    int refused = 0;   // the rename's errno
};

// Writes the section's log window as `path` (/tmp/<stem>.log), streamed from the log file (a task
// log of several GB never sits in memory): first under a name of its own beside it,
// /tmp/<stem>.<random hex>.log (created exclusively, mode 0600, never through a link), then
// renamed over `path`, which replaces a link there instead of following it, and leaves a download
// of the previous content reading its own file. A name the rename may not take (another user's
// file in the sticky /tmp, a directory) is left as it is, and the file stays under its own name:
// nothing of another user is followed or replaced, and the save still answers. Errors name
// `path`, the name the user asked for; a failed write leaves nothing behind. The file is returned
// open to read: the answer is sent from it and not from `path`, which a save of the same section
// id (from another archive) may replace before the answer goes out. Blocking.
WrittenLog write_private_file(const std::string& path, const runtime::fs::FileAt& logfile, int64_t log_start,
                              int64_t log_size) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char mark[24];
    std::snprintf(mark, sizeof mark, ".%016llx.log", static_cast<unsigned long long>(rng()));
    std::string temporary = path.substr(0, path.size() - std::string_view(".log").size()) + mark;
    WrittenLog written;
    written.file.reset(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!written.file) runtime::raise_os_error(path, errno);
    try {
        copy_window(logfile, log_start, log_size, written.file.get(), path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        written.refused = errno;
        written.kept = std::move(temporary);
    }
    return written;
}

// A section's log saved: the file written, open to read, and the name it is offered under,
// /tmp/<section_id>.log, where it is unless that name could not be taken (save_section_log
// then warns where it is).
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
    WrittenLog written = co_await runtime::aio::offload(std::move(save));
    if (!written.kept.empty()) {
        // Section ids repeat across jobs: the one who saved a section first must not keep every
        // other user of the machine from saving it.
        logger().warning(format("Section log saved as {}: the name {} could not be taken: [Errno {}] {}", written.kept,
                                saved.path, written.refused, std::strerror(written.refused)));
    }
    saved.file = std::move(written.file);
    co_return saved;
}

// The result and section a section route names; nothing when the result cannot be had or the
// lookup fails. An unknown section id is no failure: its section is null.
struct NamedSection {
    std::shared_ptr<parser::BaseResultsParser> result;
    std::shared_ptr<parser::LogSection> section;
};

runtime::aio::Task<std::optional<NamedSection>> named_section(ArchiveCatalog& archives, const std::string& result_uuid,
                                                              const std::string& section_uuid) {
    NamedSection named;
    try {
        named.result = co_await archives.get_results(result_uuid);
        named.section = named.result->get_section(section_uuid);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        co_return std::nullopt;
    }
    co_return named;
}

// What a section route answers (with 400) when its result cannot be had or the lookup fails.
std::string invalid_section(const std::string& section_uuid) {
    return format("Invalid section - {}, section could not be read.", section_uuid);
}

// What a section log read that failed answers (with 404), as every page of a section's log says
// it: the section, when it has a log file, else the failure itself; logged at debug level.
std::string logged_read_failure(const parser::LogSection& section, const std::string& section_uuid,
                                const std::exception_ptr& failure) {
    std::string message = !section.logfile.empty() ? format("Section {} log reading got exceptions", section_uuid)
                                                   : runtime::error_message(failure);
    logger().debug(message, failure);
    return message;
}

}  // namespace

LogViewerServer::Task<web::Response> LogViewerServer::logfile_sec(Request request) {
    const std::string result_uuid = request.match_info("result_uuid");
    const std::string section_uuid = request.match_info("section_uuid");
    const std::optional<NamedSection> named = co_await named_section(*archives, result_uuid, section_uuid);
    if (!named) co_return error_answer(invalid_section(section_uuid), 400);
    std::shared_ptr<parser::BaseResultsParser> result = named->result;
    std::shared_ptr<parser::LogSection> section = named->section;
    // Not caught here: a non-integer offset or limit is the error middleware's 500.
    int64_t offset = utils::query_int(request.query_param("offset").value_or("0"));
    auto limit_text = request.query_param("limit");
    int64_t limit = limit_text ? utils::query_int(*limit_text) : fread_size;
    bool raw = utils::is_true(request.query_param("raw"));
    if (offset < 0 || limit <= 0) {
        co_return error_answer("offset must be greater or equal to 0, limit must be greater than 0", 500);
    }
    const std::string& path = request.path();
    bool line_window = path.substr(path.rfind('/') + 1) == "logline";
    bool robot = is_robot(*result);
    if (line_window && robot) {
        const std::string text = "Service not yet supports logline read and save on robot format!";
        logger().debug(text);
        co_return error_answer(text, 400);
    }
    if (!section) {
        // The read cannot run and its failure answer cannot consult the section either.
        logger().debug(kNoLogContent, std::make_exception_ptr(runtime::KeyError(
                                          format("Section '{}' does not exist", section_uuid))));
        co_return error_answer("Can not get log content of the section!", 500);
    }
    runtime::Value page;
    std::exception_ptr read_failure;
    try {
        // The window asked for, as the page reader takes it (the request is not copied for it).
        const int64_t page_limit = limit_text ? limit : line_window ? fread_line : fread_size;
        if (line_window) {
            page = co_await section->read_log_lines(offset, page_limit);
        } else {
            page = co_await section->read_logs(offset, page_limit);
        }
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        read_failure = std::current_exception();
    }
    if (read_failure) co_return error_answer(logged_read_failure(*section, section_uuid, read_failure), 404);
    try {
        if (raw) co_return json_answer(page.at("file_content"));
        if (!robot) {
            page["start"] = section->log_start;
            page["file_name"] = section->get("log_file");
            page["end"] = section->log_start + section->log_size;
        }
        page["section_name"] = section->get("section_name");
        page["section_result"] = section->get("result");
        page["result_id"] = result_uuid;
        co_return json_answer(page);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug(kNoLogContent, std::current_exception());
        co_return error_answer("Can not get log content of the section!", 500);
    }
}

LogViewerServer::Task<web::Response> LogViewerServer::first_error(Request request) {
    const std::string result_uuid = request.match_info("result_uuid");
    const std::string section_uuid = request.match_info("section_uuid");
    const std::optional<NamedSection> named = co_await named_section(*archives, result_uuid, section_uuid);
    if (!named || !named->section) co_return error_answer(invalid_section(section_uuid), 400);
    std::shared_ptr<parser::BaseResultsParser> result = named->result;
    std::shared_ptr<parser::LogSection> section = named->section;
    if (is_robot(*result)) {
        co_return error_answer("Service not yet supports the first error lookup on robot format!", 400);
    }
    runtime::Value found;
    std::exception_ptr failure;
    try {
        found = co_await parser::read_section_first_error(*section);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) co_return error_answer(logged_read_failure(*section, section_uuid, failure), 404);
    co_return json_answer(found);
}

LogViewerServer::Task<web::Response> LogViewerServer::logfile_cmd(Request request) {
    const std::string execution_uuid = request.match_info("execution_uuid");
    const auto invalid = [&] {
        logger().debug("Exception encountered when get log content of the command:", std::current_exception());
        return error_answer(format("Invalid command - {}, command could not be read.", execution_uuid), 500);
    };
    std::shared_ptr<parser::BaseResultsParser> result;
    std::shared_ptr<parser::LogSection> section;
    std::shared_ptr<parser::LogExecute> execution;
    try {
        std::string section_uuid = request.match_info("section_uuid");
        const std::string result_uuid = request.match_info("result_uuid");
        auto archive = co_await archives->get_archive(result_uuid);
        result = co_await archives->get_results(result_uuid);
        section = require_section(result->get_section(section_uuid), section_uuid);
        // A kept model finds the command in its kept scan of the section (see commands).
        if (archive->keeps_model(result)) {
            execution = co_await result->kept_executions().execution(section, execution_uuid);
        } else {
            execution = co_await section->get_execution(execution_uuid);
        }
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        co_return invalid();
    }
    runtime::Value page;
    try {
        if (!execution) throw runtime::KeyError(format("Execution '{}' does not exist", execution_uuid));
        page = co_await execution->read_logs();
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug(runtime::format_trace(std::current_exception()));
        co_return error_answer("Command log reading got exception.", 404);
    }
    try {
        page["section_name"] = section->contains("section_name") ? section->at("section_name") : section->get("step_name");
        co_return json_answer(page);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        co_return invalid();
    }
}

LogViewerServer::Task<web::Response> LogViewerServer::log_save(Request request) {
    const std::string section_uuid = request.match_info("section_uuid");
    // Not caught here: a result that cannot be obtained is the error middleware's 500.
    auto result = co_await archives->get_results(request.match_info("result_uuid"));
    auto section = result->get_section(section_uuid);
    if (is_robot(*result)) {
        const std::string text = "Service not yet supports log read and save on robot format!";
        logger().debug(text);
        co_return error_answer(text, 400);
    }
    SavedLog saved;
    std::exception_ptr failure;
    try {
        require_section(section, section_uuid);
        // Read as every read of the archive's files: a log that a clean-up removes on the way is
        // brought back and saved again.
        ArchiveBase& archive = *section->archive;
        std::function<runtime::aio::Task<SavedLog>()> save = [section] { return save_section_log(section); };
        saved = co_await archive.restoring<SavedLog>(archive.log_base(section->logfile), section->logfile,
                                                     std::move(save));
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) {
        std::string message = "Exception encountered when read and save log content of a section: " + runtime::error_message(failure);
        logger().debug(message);
        co_return error_answer(message, 500);
    }
    co_return attachment_answer(saved.path, std::move(saved.file));
}

}  // namespace korvex::log::commands
