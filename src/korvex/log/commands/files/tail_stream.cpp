// The tail stream: `tail -f` in a child process, read through its non-blocking pipe on the loop.
#include <iostream>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/files/tail_text.hpp"
#include "runtime/error.hpp"
#include "runtime/text/utf8.hpp"

namespace korvex::log::commands {

using runtime::aio::Task;

namespace {
// A chunk ends after the line that takes it past this many bytes; it is a hint, lines are whole.
constexpr size_t kChunkHint = 1024;
// At most this much is taken from the pipe before a chunk is cut, which bounds memory when the
// file grows faster than the consumer takes chunks.
constexpr size_t kReadAhead = 1 << 16;
// `tail` follows a descriptor by polling (it has no name to watch for changes): this often, so
// new text still shows within a fraction of a second. One fstat per poll is cheap.
constexpr const char* kPollSeconds = "0.1";
}  // namespace

struct TailStream::State {
    std::string path;
    std::shared_ptr<const runtime::fs::UniqueFd> file;  // followed instead of `path` when set
    int64_t start_bytes = 0;
    std::exception_ptr failure;
    std::unique_ptr<runtime::process::Child> child;
    std::string pending;  // text read from the pipe (line ends already "\n"), not yet handed over
    LineEndNormaliser line_ends;
    bool ended = false;

    // What the pipe holds right now, without waiting.
    void drain_now() {
        char buffer[8192];
        while (pending.size() < kReadAhead) {
            size_t n = child->read_now(buffer, sizeof buffer);
            if (n == 0) break;
            line_ends.feed({buffer, n}, pending);
        }
    }

    // Whole lines up to the one that passes the hint, or what there is; a character cut by the
    // end of what has arrived waits for its remaining bytes unless `final`.
    std::string cut_chunk(bool final, size_t hint = kChunkHint) {
        size_t end = 0;
        while (end < pending.size() && end <= hint) {
            size_t nl = pending.find('\n', end);
            end = nl == std::string::npos ? pending.size() : nl + 1;
        }
        if (end == pending.size() && !final) end -= incomplete_utf8_suffix(pending);
        std::string chunk = pending.substr(0, end);
        pending.erase(0, end);
        return chunk;
    }
};

TailStream::TailStream(std::string path, int64_t start_bytes) : state_(std::make_unique<State>()) {
    state_->path = std::move(path);
    state_->start_bytes = start_bytes;
}

TailStream::TailStream(std::shared_ptr<const runtime::fs::UniqueFd> file, int64_t start_bytes)
    : state_(std::make_unique<State>()) {
    state_->file = std::move(file);
    state_->start_bytes = start_bytes;
}

TailStream::TailStream(std::exception_ptr failure) : state_(std::make_unique<State>()) {
    state_->failure = std::move(failure);
}

TailStream::TailStream(TailStream&&) noexcept = default;
TailStream& TailStream::operator=(TailStream&&) noexcept = default;
// The child's own destructor terminates and reaps it and closes the pipe.
TailStream::~TailStream() = default;

Task<std::optional<std::string>> TailStream::next() {
    auto& s = *state_;
    if (s.ended) co_return std::nullopt;
    if (s.failure) {
        s.ended = true;
        std::rethrow_exception(s.failure);
    }
    if (!s.child) {
        const std::string from = "+" + std::to_string(s.start_bytes + 1);
        runtime::process::SpawnOptions options;
        std::vector<std::string> argv{"tail", "-c", from, "-f", "--", s.path};
        if (s.file) {
            // The child gets its own copy of the descriptor as its standard input. `tail -c +N`
            // skips from the descriptor's offset, which pread never moves: 0.
            argv = {"tail", "-c", from, "-f", "-s", kPollSeconds, "--", "-"};
            options.stdin_fd = s.file->get();
        }
        s.child = std::make_unique<runtime::process::Child>(co_await boost::asio::this_coro::executor, argv, options);
    }
    std::string chunk;
    bool finished = false;
    for (;;) {
        s.drain_now();
        chunk = s.cut_chunk(false);
        if (!chunk.empty()) break;
        char buffer[8192];
        size_t n = co_await s.child->read_some(buffer, sizeof buffer);
        if (n == 0) {  // the child has ended and its output is all read
            s.line_ends.finish(s.pending);
            chunk = s.cut_chunk(true);
            finished = true;
            break;
        }
        s.line_ends.feed({buffer, n}, s.pending);
    }
    if (!runtime::text::is_valid_utf8(chunk)) {
        // Text that is not UTF-8 ends the tail; the reason goes to standard output, one line.
        try {
            runtime::text::check_utf8(chunk);
        } catch (const std::exception& e) {
            std::cout << e.what() << std::endl;
        }
        co_await close();
        co_return std::nullopt;
    }
    if (finished && chunk.empty()) {
        co_await close();
        co_return std::nullopt;
    }
    co_return RunInfoFileHandler::_escape(std::move(chunk));
}

std::optional<std::string> TailStream::next_ready(size_t hint) {
    auto& s = *state_;
    if (s.ended || s.failure || !s.child) return std::nullopt;
    s.drain_now();
    std::string chunk = s.cut_chunk(false, hint);
    // Text that is not UTF-8 is left for next(), which ends the stream on it.
    if (chunk.empty() || !runtime::text::is_valid_utf8(chunk)) {
        s.pending.insert(0, chunk);
        return std::nullopt;
    }
    return RunInfoFileHandler::_escape(std::move(chunk));
}

Task<void> TailStream::close() {
    auto& s = *state_;
    s.ended = true;
    s.file.reset();
    if (s.child) {
        s.child->close_stdout();
        co_await s.child->terminate();
    }
}

}  // namespace korvex::log::commands
