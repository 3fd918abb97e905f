#pragma once
// Small helpers shared by the fuzz targets (header only: every fuzz/*.cpp is a program).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/aio/aio.hpp"

namespace fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Runs a coroutine to its end on the process's loop; its exception is rethrown.
template <class T>
T run_loop(runtime::aio::Task<T> task) {
    auto& loop = runtime::aio::loop();
    loop.restart();
    auto future = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
    loop.run();
    return future.get();
}

// One private directory for the whole run, emptied by each input that uses it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvex-fuzz.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    void clear() const {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(e.path(), ec);
    }
    std::string write(const std::string& name, std::string_view content) const {
        std::string file = (path_ / name).string();
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::abort();
        for (size_t done = 0; done < content.size();) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        return file;
    }

private:
    std::filesystem::path path_;
};

// The process-wide scratch directory (static: removed at exit).
inline const ScratchDir& scratch() {
    static ScratchDir dir;
    return dir;
}

// An archive already extracted into a directory: readers and handlers work on its files, through
// the directory held open as an archive holds its extraction directory.
class DirectoryArchive : public korvex::log::commands::ArchiveBase {
public:
    explicit DirectoryArchive(std::filesystem::path directory) {
        dir = std::move(directory);
        file = dir / "archive.zip";
        made_dir_.emplace(runtime::fs::HeldDir::open(dir, /*follow_link=*/true));
    }
    // Installs `stored` ({meta, summary, scripts}) as the parsed result, as a stored document would.
    void set_result(runtime::Value stored) {
        auto parsed = std::make_shared<korvex::log::commands::parser::BaseResultsParser>(*this);
        parsed->results = std::move(stored);
        parsed->parse_base();
        results = parsed;
    }
    runtime::aio::Task<void> extract_archive() override { co_return; }
    using ArchiveBase::parse_archive;
    runtime::aio::Task<std::shared_ptr<korvex::log::commands::parser::BaseResultsParser>> parse_archive(
        bool, korvex::log::commands::parser::ParserOptions) override {
        co_return results;
    }
};

// An archive with no files behind it, for readers driven on an already loaded document.
class NoArchive : public korvex::log::commands::ArchiveBase {
public:
    NoArchive() { dir = "/nonexistent"; }
    runtime::aio::Task<void> extract_archive() override { co_return; }
    using ArchiveBase::parse_archive;
    runtime::aio::Task<std::shared_ptr<korvex::log::commands::parser::BaseResultsParser>> parse_archive(
        bool, korvex::log::commands::parser::ParserOptions) override {
        co_return nullptr;
    }
};

// Reads little-endian numbers off the front of an input, zero when it runs out.
class Taker {
public:
    Taker(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    template <class T>
    T take() {
        T v{};
        size_t n = std::min(sizeof v, size_);
        std::memcpy(&v, data_, n);
        data_ += n;
        size_ -= n;
        return v;
    }
    std::string_view rest() const { return bytes(data_, size_); }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace fuzz
