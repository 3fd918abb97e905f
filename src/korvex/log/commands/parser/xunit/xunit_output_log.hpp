#pragma once
// The log file that holds the failure texts and captured output of one xUnit parse, so a
// section can show them by byte range like any task log. Written under a temporary name
// (O_EXCL, O_NOFOLLOW, mode 0600) and renamed over the final name by `commit`, so a reader of an
// earlier parse's file never sees a half-written one; dropped when not committed. Nothing is
// created until the first `append`. One thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/fs/unique_fd.hpp"

namespace korvex::log::commands::parser {

class OutputLog {
public:
    explicit OutputLog(std::filesystem::path path) : path_(std::move(path)) {}
    ~OutputLog();
    OutputLog(const OutputLog&) = delete;
    OutputLog& operator=(const OutputLog&) = delete;

    // Appends `text`; returns its offset and size in the file. OSError on a write failure.
    std::pair<int64_t, int64_t> append(std::string_view text);
    // Flushes and renames into place; nothing to do when nothing was appended.
    void commit();
    // The final name.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    void flush();

    std::filesystem::path path_;
    std::filesystem::path temp_;
    runtime::fs::UniqueFd fd_;
    std::string buffer_;
    int64_t size_ = 0;
};

// An output log that `user` points at while it lives: a reader's log of the conversion under way.
class ScopedOutputLog {
public:
    ScopedOutputLog(std::filesystem::path path, OutputLog*& user) : log_(std::move(path)), user_(user) {
        user_ = &log_;
    }
    ~ScopedOutputLog() { user_ = nullptr; }
    ScopedOutputLog(const ScopedOutputLog&) = delete;
    ScopedOutputLog& operator=(const ScopedOutputLog&) = delete;

    void commit() { log_.commit(); }

private:
    OutputLog log_;
    OutputLog*& user_;
};

}  // namespace korvex::log::commands::parser
