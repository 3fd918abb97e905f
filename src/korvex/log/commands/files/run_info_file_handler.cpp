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
TailStart scan_tail_start(const std::string& path, int64_t start_bytes, int64_t line_offset) {
    runtime::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) runtime::raise_os_error(path, errno);
    std::deque<int64_t> starts;
    int64_t lines = 0;
    bool at_line_start = true;
    std::vector<char> buffer(kScanBlock);
    std::string carry;  // a character cut by the block edge, checked with the next block
    int64_t offset = start_bytes;
    for (;;) {
        ssize_t got = ::pread(fd.get(), buffer.data(), buffer.size(), offset);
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

Task<Value> RunInfoFileHandler::get_tail_start(std::string filename, int64_t start_bytes, int64_t line_offset) {
    if (start_bytes < 0) throw runtime::ValueError("negative seek position " + std::to_string(start_bytes));
    if (line_offset < 0) throw runtime::ValueError("line_offset must not be negative");
    std::string path = inside_path(filename);
    auto scan = [path, start_bytes, line_offset] { return scan_tail_start(path, start_bytes, line_offset); };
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
        return TailStream(inside_path(filename), start_bytes);
    } catch (const runtime::Error&) {
        return TailStream(std::current_exception());
    }
}

}  // namespace korvex::log::commands
