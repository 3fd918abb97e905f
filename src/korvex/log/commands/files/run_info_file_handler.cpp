// The run directory of a running job: reporter socket path, tail start and tail streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/files/path_inside.hpp"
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

}  // namespace

RunInfoFileHandler::RunInfoFileHandler(fs::path runinfo_dir) : FileHandler(std::move(runinfo_dir)) {
    socketpath = (dir / "reporter.sock").string();
}

std::string RunInfoFileHandler::_escape(std::string stdinput) {
    // The one replacement pair maps a line feed to itself: the text passes unchanged.
    return stdinput;
}

std::string RunInfoFileHandler::inside_path(const std::string& filename) const {
    fs::path joined = dir / filename;
    std::error_code ec;
    // Outside the run directory or not a regular file: answered as a file that is not there.
    if (!resolves_inside(dir, joined) || !fs::is_regular_file(joined, ec)) {
        runtime::raise_os_error(joined.string(), ENOENT);
    }
    return fs::canonical(joined, ec).string();
}

Task<InsideFile> RunInfoFileHandler::open_followed(std::string filename) {
    const std::string base = dir.string();
    const std::string joined = (dir / filename).string();
    auto open = [base, joined] {
        std::optional<InsideFile> file = open_inside(base, joined);
        // Outside the run directory or not a regular file: answered as a file that is not there.
        if (!file) runtime::raise_os_error(joined, ENOENT);
        // Opened without blocking (a FIFO swapped in must not hang us); reads block as usual.
        int flags = ::fcntl(file->fd->get(), F_GETFL);
        if (flags >= 0) ::fcntl(file->fd->get(), F_SETFL, flags & ~O_NONBLOCK);
        return std::move(*file);
    };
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
        std::optional<InsideFile> file = open_inside(dir.string(), (dir / filename).string());
        if (!file) runtime::raise_os_error((dir / filename).string(), ENOENT);
        return tailing_file(*file, start_bytes);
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
