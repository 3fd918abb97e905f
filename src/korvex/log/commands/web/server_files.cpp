// Archive file answers, downloads and archived pages.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cerrno>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/web/content_disposition.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "korvex/log/commands/web/server_common.hpp"
#include "korvex/log/commands/utils.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/path.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace web = runtime::web;
using namespace server_detail;
using runtime::text::format;

namespace {

// `filename` of a route: a name below the archive's extraction directory (or a path through it),
// never holding a NUL byte; the viewer's own files are no files of the archive.
std::optional<runtime::fs::FileAt> archive_file(const ArchiveBase& archive, const std::string& filename) {
    if (filename.find('\0') != std::string::npos) return std::nullopt;
    return archive.file_at(filename, &archive.dir);
}

// `filename` of a route opened to read (ArchiveBase::open_inside); nothing for a name holding a NUL
// byte, one below another directory or one that leads out through a link.
LogViewerServer::Task<std::optional<ArchiveBase::OpenedFile>> open_archive_file(ArchiveBase& archive,
                                                                                std::string filename) {
    if (filename.find('\0') != std::string::npos) co_return std::nullopt;
    co_return co_await archive.open_inside(archive.dir, std::move(filename));
}

// An archived page comes from the job, not from us: it runs in an opaque origin of its own (no
// allow-same-origin), so its scripts cannot act with the viewer's rights, and it may not fetch.
// PDF is left out: browsers refuse to show a PDF in a sandboxed document, and a PDF's scripts
// run inside the viewer plug-in, not in our origin.
constexpr const char* kArchivedPagePolicy = "sandbox allow-scripts allow-popups allow-forms; connect-src 'none'";

void mark_archived(web::Response& response) {
    response.set_header("X-Content-Type-Options", "nosniff");
    if (response.content_type != "application/pdf") response.set_header("Content-Security-Policy", kArchivedPagePolicy);
}

}  // namespace

namespace server_detail {

// Streamed from the descriptor: a multi-GB archive never sits in memory, and a file replaced or
// removed after it was opened does not change what is sent.
web::Response attachment_answer(const std::string& file, runtime::fs::UniqueFd fd) {
    web::Response response;
    response.content_type = "application/force-download";
    response.headers = {{"Content-Disposition", content_disposition(runtime::fs::basename(file))},
                        {"Access-Control-Allow-Origin", "*"}};
    response.file = file;
    response.file_fd = std::make_shared<runtime::fs::UniqueFd>(fd.release());
    mark_archived(response);
    return response;
}

}  // namespace server_detail

web::Response LogViewerServer::_download(const runtime::fs::FileAt& at) {
    try {
        return attachment_answer(at.shown(), at.open_read());
    } catch (...) {
        return download_failure(at.shown(), at.dir() != nullptr, std::current_exception());
    }
}

web::Response LogViewerServer::download_failure(const std::string& file, bool below_dir,
                                                const std::exception_ptr& failure) const {
    int err = 0;
    try {
        std::rethrow_exception(failure);
    } catch (const runtime::NotRegularFileError&) {
        // A FIFO or a device would never end, and waiting on one would hold its reader.
        return error_answer(format("Not a regular file - {}", file), 400);
    } catch (const runtime::OSError& e) {
        err = e.error_number();
    } catch (...) {
    }
    // A name that leads out of an archive's directory, or goes on past a file ("a.txt/"), names no
    // file of it.
    if (err == EXDEV || err == ENOTDIR || (err == ELOOP && below_dir)) err = ENOENT;
    if (err == ENOENT) return error_answer(format("File not found - {}", file), 404);
    logger().debug(format("Exception encountered when downloading the file: {}", runtime::error_message(failure)));
    return error_answer("Failed to download the file", 500);
}

LogViewerServer::Task<web::Response> LogViewerServer::files(Request request) {
    try {
        auto archive = co_await archives->get_archive(request.match_info("result_uuid"));
        runtime::Value body = runtime::Value::new_map();
        body["results"] = co_await archive->listdir();
        co_return json_answer(body);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Exception encountered when retrieve the file list: ", std::current_exception());
        co_return error_answer("Failed to retrieve the file list", 500);
    }
}

LogViewerServer::Task<web::Response> LogViewerServer::filelines(Request request) {
    const std::string filename = request.match_info("filename");
    try {
        auto archive = co_await archives->get_archive(request.match_info("result_uuid"));
        // First: an extraction directory that was removed may come back at another path.
        co_await archive->extract_archive();
        auto file = archive_file(*archive, filename);
        if (!file) throw runtime::FileNotFoundError(format("'{}' is not a file of the archive", filename));
        // Read through the directory the archive holds (its reads find the file by this name).
        const std::string path = file->shown();
        // The mode follows the route, never the file name. The reader is a named local: GCC 12
        // destroys a capturing lambda temporary inside a co_await expression twice.
        bool line_mode = request.route_name() == "filelines";
        utils::PageReader reader;
        if (line_mode) {
            reader = [archive, path](int64_t o, int64_t l) { return archive->read_lines(path, o, l); };
        } else {
            reader = [archive, path](int64_t o, int64_t l) { return archive->read_bytes(path, 0, -1, o, l); };
        }
        runtime::Value page = co_await utils::paginate(request, reader, line_mode ? fread_line : fread_size);
        if (utils::is_true(request.query_param("raw"))) co_return json_answer(page.at("file_content"));
        co_return json_answer(page);
    } catch (const runtime::NotRegularFileError&) {
        co_return error_answer(format("Not a regular file - {}", filename), 400);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Exception encountered when reading file lines:", std::current_exception());
        co_return error_answer(format("Failed to read file - {}", filename), 404);
    }
}

LogViewerServer::Task<web::Response> LogViewerServer::download_archive(Request request) {
    auto archive = co_await archives->get_archive(request.match_info("result_uuid"));
    co_return _download(archive->file.string());
}

LogViewerServer::Task<web::Response> LogViewerServer::download_file(Request request) {
    auto archive = co_await archives->get_archive(request.match_info("result_uuid"));
    const std::string filename = request.match_info("filename");
    co_await archive->extract_archive();
    // Opened by the read that brings back what a clean-up removed, and sent from that descriptor.
    std::optional<ArchiveBase::OpenedFile> opened;
    std::exception_ptr failure;
    try {
        opened = co_await open_archive_file(*archive, filename);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (failure) {
        // Named as the directory held names it.
        const auto at = archive_file(*archive, filename);
        co_return download_failure(at ? at->shown() : runtime::fs::join(archive->dir.string(), filename), true, failure);
    }
    if (!opened) {
        // Leaving the extraction directory gets the answer of a file the archive does not hold.
        co_return error_answer(format("File not found - {}", runtime::fs::join(archive->dir.string(), filename)), 404);
    }
    co_return attachment_answer(opened->file.shown(), std::move(opened->fd));
}

LogViewerServer::Task<web::Response> LogViewerServer::htmlviewer(Request request) {
    std::shared_ptr<ArchiveBase> archive;
    try {
        archive = co_await archives->get_archive(request.match_info("result_uuid"));
        co_await archive->extract_archive();
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Exception encountered when loading html viewer:", std::current_exception());
        co_return error_answer("Failed to serve the file", 500);
    }
    // Opened by the read that brings back what a clean-up removed, and sent from that descriptor.
    std::optional<ArchiveBase::OpenedFile> opened;
    try {
        opened = co_await open_archive_file(*archive, request.match_info("filename"));
    } catch (const runtime::NotRegularFileError&) {
        co_return error_answer(format("Not a regular file - {}", request.match_info("filename")), 400);
    } catch (const runtime::OSError&) {
        // Missing, a directory, or out of the archive's directory: answered below as not found.
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Exception encountered when loading html viewer:", std::current_exception());
        co_return error_answer("Failed to serve the file", 500);
    }
    if (!opened) co_return error_answer("Not Found", 404);
    web::Response page = file_answer(opened->file.shown());
    page.file_fd = std::make_shared<runtime::fs::UniqueFd>(std::move(opened->fd));
    mark_archived(page);
    co_return page;
}

}  // namespace korvex::log::commands
