#include "korvex/log/commands/archive/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "korvex/log/commands/archive/archive_flag.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;
using runtime::aio::Task;

namespace {
runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.archive"); }
}  // namespace

Archive::Archive(fs::path archive, std::optional<fs::path> unzip_dir) {
    file = std::move(archive);
    if (unzip_dir && !unzip_dir->empty()) {
        dir = *unzip_dir / file.stem();
        if (::mkdir(dir.c_str(), 0777) != 0) {
            int err = errno;
            struct stat st {};
            if (!(err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
                runtime::raise_os_error(dir.string(), err);
            }
        }
        return;
    }
    // mkdtemp makes the directory private to the user (0700) under a unique name.
    std::string pattern = (fs::temp_directory_path() / (TEMP_DIR_PREFIX + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) runtime::raise_os_error(pattern, errno);
    dir = pattern;
    _tmpdir = dir;
}

Archive::~Archive() {
    if (_tmpdir) {
        std::error_code ec;
        fs::remove_all(*_tmpdir, ec);
    }
}

Task<void> Archive::extract_archive() {
    FlagFile flag(flags_held_, *this, ARCHIVE_FILE);
    if (!_uncompressed) co_await extracting_.run("extract", [this] { return extract_all_once(); });
    flag.release();
}

Archive::FileStamp Archive::stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Task<void> Archive::extract_all_once() {
    if (_uncompressed) co_return;
    const FileStamp stamp = stamp_of(file);
    if (extract_failure_ && stamp == failed_stamp_) std::rethrow_exception(extract_failure_);
    extract_failure_ = nullptr;
    try {
        co_await extract_all();
    } catch (const runtime::zip::BadZipFile&) {
        extract_failure_ = std::current_exception();
        failed_stamp_ = stamp;
        throw;
    }
}

Task<void> Archive::extract_all() {
    auto zip = std::make_shared<runtime::zip::ZipReader>(file.string());
    logger().debug(runtime::text::format("extract all {}", file.filename().string()));
    // The work's data stays in this frame and the closure holds only a pointer: GCC 12 destroys
    // a closure with non-trivial captures twice when it is built inside a co_await expression.
    struct Work {
        std::shared_ptr<runtime::zip::ZipReader> zip;
        std::string target;
        runtime::zip::ExtractLimits limits;
    } work{zip, dir.string(), limits};
    co_await runtime::aio::offload([w = &work] { w->zip->extract_all(w->target, w->limits); });
    _uncompressed = true;
}

Task<Archive*> Archive::aenter() {
    co_await extract_archive();
    co_await parse_archive();
    co_return this;
}

Task<void> Archive::aexit() {
    if (_tmpdir) {
        std::error_code ec;
        fs::remove_all(*_tmpdir, ec);
        dir.clear();
        results.reset();
    }
    co_return;
}

}  // namespace korvex::log::commands
