// The run directory of a running job: reporter socket path, tail start and tail streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/files/tail_text.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/text/utf8.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;
using runtime::Value;
using runtime::aio::Task;

namespace {

constexpr size_t kScanBlock = 1 << 20;

struct TailStart {
    int64_t start_line = 0;
    int64_t start_bytes = 0;
};

// Counts the lines from `start_bytes` to the end of the file in blocks, keeping only the
// starts of the last `line_offset` + 1 lines: a log of gigabytes costs one pass and no memory.
TailStart scan_tail_start(int fd, const std::string& path, int64_t start_bytes, int64_t line_offset) {
    std::deque<int64_t> starts;
    int64_t lines = 0;
    bool at_line_start = true;
    std::vector<char> buffer(kScanBlock);
    std::string carry;  // a character cut by the block edge, checked with the next block
    int64_t offset = start_bytes;
    for (;;) {
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) runtime::raise_os_error(path, errno);
        if (got == 0) break;
        std::string_view block(buffer.data(), static_cast<size_t>(got));
        size_t cut = incomplete_utf8_suffix(block);
        if (carry.empty()) {
            runtime::text::check_utf8(block.substr(0, block.size() - cut));
        } else {
            runtime::text::check_utf8(carry + std::string(block.substr(0, block.size() - cut)));
        }
        carry.assign(block.substr(block.size() - cut));
        for (size_t p = 0; p < block.size();) {
            if (at_line_start) {
                starts.push_back(offset + static_cast<int64_t>(p));
                if (static_cast<int64_t>(starts.size()) > line_offset + 1) starts.pop_front();
                ++lines;
                at_line_start = false;
            }
            const void* nl = std::memchr(block.data() + p, '\n', block.size() - p);
            if (!nl) break;
            p = static_cast<size_t>(static_cast<const char*>(nl) - block.data()) + 1;
            at_line_start = true;
        }
        offset += got;
    }
    runtime::text::check_utf8(carry);  // a character left unfinished at the end of the file
    // No line at or after start_bytes: the tail starts there and shows what comes.
    if (lines == 0) return {0, start_bytes};
    return {std::max<int64_t>(0, lines - 1 - line_offset), starts.front()};
}

// The run directory, held as the user gave it.
std::shared_ptr<const runtime::fs::HeldDir> hold_run_dir(const fs::path& dir) {
    return runtime::fs::HeldDir::open(dir, /*follow_link=*/true,
                                      {.absolute_links_through = true});
}

// `file` opened to follow. Outside the run directory, missing or not a regular file: answered as
// a file that is not there, named `shown`. An open that fails otherwise (no descriptor left,
// access refused) is told as it is: the file may well be there.
InsideFile opened_or_missing(const std::optional<runtime::fs::FileAt>& file, const std::string& shown) {
    int failure = 0;
    std::optional<InsideFile> opened = file ? open_held(*file, &failure) : std::nullopt;
    if (!opened) runtime::raise_os_error(shown, failure ? failure : ENOENT);
    // Opened without blocking (a FIFO swapped in must not hang us); reads block as usual.
    int flags = ::fcntl(opened->fd->get(), F_GETFL);
    if (flags >= 0) ::fcntl(opened->fd->get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::move(*opened);
}

}  // namespace

RunInfoFileHandler::RunInfoFileHandler(fs::path runinfo_dir) : FileHandler(std::move(runinfo_dir)) {
    socketpath = (dir / "reporter.sock").string();
    try {
        held_ = hold_run_dir(dir);
    } catch (const runtime::Error&) {
        // Not there yet: held at its first use, which reports why it cannot be.
    }
}

std::shared_ptr<const runtime::fs::HeldDir> RunInfoFileHandler::held() const {
    if (!held_) held_ = hold_run_dir(dir);
    return held_;
}

std::optional<runtime::fs::FileAt> RunInfoFileHandler::run_file(const std::string& filename) const {
    auto run_dir = held();
    auto name = run_dir->name_of(filename);
    if (!name) return std::nullopt;
    return runtime::fs::FileAt(std::move(run_dir), std::move(*name));
}

FileHandler::FileLocator RunInfoFileHandler::locate(fs::path, std::string path) const {
    // A name that leads out through a link is found so only when opened: on the worker.
    return [file = run_file(path)]() -> std::optional<runtime::fs::FileAt> {
        if (!file || file->leads_out()) return std::nullopt;
        return file;
    };
}

std::string RunInfoFileHandler::_escape(std::string stdinput) {
    // The one replacement pair maps a line feed to itself: the text passes unchanged.
    return stdinput;
}

Task<InsideFile> RunInfoFileHandler::open_followed(std::string filename) {
    auto open = [file = run_file(filename), shown = (dir / filename).string()] { return opened_or_missing(file, shown); };
    co_return co_await runtime::aio::offload(std::move(open));
}

Task<Value> RunInfoFileHandler::get_tail_start(std::string filename, int64_t start_bytes, int64_t line_offset) {
    if (start_bytes < 0) throw runtime::ValueError("negative seek position " + std::to_string(start_bytes));
    if (line_offset < 0) throw runtime::ValueError("line_offset must not be negative");
    InsideFile file = co_await open_followed(std::move(filename));
    co_return co_await get_tail_start(std::move(file), start_bytes, line_offset);
}

Task<Value> RunInfoFileHandler::get_tail_start(InsideFile file, int64_t start_bytes, int64_t line_offset) {
    if (start_bytes < 0) throw runtime::ValueError("negative seek position " + std::to_string(start_bytes));
    if (line_offset < 0) throw runtime::ValueError("line_offset must not be negative");
    auto fd = file.fd;
    const std::string path = "followed file";
    auto scan = [fd, path, start_bytes, line_offset] { return scan_tail_start(fd->get(), path, start_bytes, line_offset); };
    auto start = co_await runtime::aio::offload(std::move(scan));
    runtime::Map record;
    record.set("start_line", start.start_line);
    record.set("start_bytes", start.start_bytes);
    record.set("section_start_bytes", start_bytes);
    co_return Value(std::move(record));
}

TailStream RunInfoFileHandler::tailing_file(std::string filename, int64_t start_bytes) {
    // Nothing starts before the first chunk is asked for; a refused name fails there too.
    try {
        if (start_bytes < 0) throw runtime::ValueError("negative tail position " + std::to_string(start_bytes));
        // Opened and checked once; `tail` then reads that descriptor.
        return tailing_file(opened_or_missing(run_file(filename), (dir / filename).string()), start_bytes);
    } catch (const runtime::Error&) {
        return TailStream(std::current_exception());
    }
}

TailStream RunInfoFileHandler::tailing_file(const InsideFile& file, int64_t start_bytes) {
    if (start_bytes < 0) {
        return TailStream(std::make_exception_ptr(runtime::ValueError("negative tail position " + std::to_string(start_bytes))));
    }
    return TailStream(file.fd, start_bytes);
}

}  // namespace korvex::log::commands
