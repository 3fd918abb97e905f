#pragma once
// Blocking pieces of the client side, shared by ReportClient::connect and Explorer (internal).
#include <chrono>
#include <string>

#include "runtime/fs/unique_fd.hpp"
#include "runtime/value/value.hpp"

namespace korvex::reporter::detail {

// Reads newline-framed frames from a blocking descriptor, each wait bounded by `timeout`.
class BlockingLines {
public:
    BlockingLines(int fd, std::string context) : fd_(fd), context_(std::move(context)) {}
    // The next frame, decoded; OSError on a timeout, a read error or the end of the stream
    // before a whole frame, ValueError on a bad or oversized frame.
    runtime::Value next(std::chrono::milliseconds timeout);
    // Bytes read past the last frame returned.
    std::string take_rest();

private:
    int fd_;
    std::string context_;
    std::string buffer_;
    size_t start_ = 0;
    size_t scanned_ = 0;
};

// Connects to the reporter at `path` and checks its greeting. Raises FileNotFoundError when the
// path does not exist, OSError when nobody listens there (ECONNREFUSED: a stale socket), when
// the greeting does not come within `timeout` or is not a protocol-1 greeting. `rest` receives
// bytes that arrived after the greeting.
runtime::fs::UniqueFd connect_reporter(const std::string& path, std::chrono::milliseconds timeout, std::string& rest);

// Writes all of `data` (blocking); OSError on failure.
void write_all(int fd, const std::string& data, const std::string& context);

inline constexpr std::chrono::milliseconds kGreetingTimeout{5000};

}  // namespace korvex::reporter::detail
