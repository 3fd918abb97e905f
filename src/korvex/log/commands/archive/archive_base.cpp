#include "korvex/log/commands/archive/archive_base.hpp"

namespace korvex::log::commands {

using runtime::Value;
using runtime::aio::Task;

// Each override extracts first: the archive's files exist in `dir` only after that.

Task<Value> ArchiveBase::listdir(std::string folder, int _depth, Value _parent_id) {
    co_await extract_archive();
    co_return co_await FileHandler::listdir(std::move(folder), _depth, std::move(_parent_id));
}

Task<Value> ArchiveBase::read_file(std::string filename, bool read_lines) {
    co_await extract_archive();
    co_return co_await FileHandler::read_file(std::move(filename), read_lines);
}

Task<Value> ArchiveBase::read_bytes(std::string logfile, int64_t log_start, int64_t log_size, int64_t offset,
                                    int64_t limit) {
    co_await extract_archive();
    co_return co_await FileHandler::read_bytes(std::move(logfile), log_start, log_size, offset, limit);
}

Task<Value> ArchiveBase::read_lines(std::string logfile, std::optional<int64_t> offset,
                                    std::optional<int64_t> limit, int64_t log_start, int64_t log_size) {
    co_await extract_archive();
    co_return co_await FileHandler::read_lines(std::move(logfile), offset, limit, log_start, log_size);
}

Task<std::optional<Value>> ArchiveBase::read_bytes_inside(std::filesystem::path base, std::string logfile,
                                                          int64_t log_start, int64_t log_size, int64_t offset,
                                                          int64_t limit) {
    co_await extract_archive();
    co_return co_await FileHandler::read_bytes_inside(std::move(base), std::move(logfile), log_start, log_size, offset,
                                                      limit);
}

Task<std::optional<Value>> ArchiveBase::read_lines_inside(std::filesystem::path base, std::string logfile,
                                                          std::optional<int64_t> offset, std::optional<int64_t> limit,
                                                          int64_t log_start, int64_t log_size) {
    co_await extract_archive();
    co_return co_await FileHandler::read_lines_inside(std::move(base), std::move(logfile), offset, limit, log_start,
                                                      log_size);
}

}  // namespace korvex::log::commands
