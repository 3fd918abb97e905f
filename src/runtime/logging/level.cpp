/*
 * Translates level numbers to names and back through two maps that share one reader-writer lock.
 * Number lookups try the fixed standard names first and only then the map, so a name registered
 * for 10 is accepted by `check_level` while `get_level_name(10)` still gives "DEBUG".
 */
#include "runtime/logging/level.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "runtime/error.hpp"

namespace runtime::logging {

namespace {
struct LevelNames {
    std::shared_mutex mutex;
    std::map<int, std::string> by_level{
        {CRITICAL, "CRITICAL"}, {ERROR, "ERROR"}, {WARNING, "WARNING"},
        {INFO, "INFO"},         {DEBUG, "DEBUG"}, {NOTSET, "NOTSET"}};
    // "FATAL" and "WARN" are one-way aliases: "WARN" gives 30, but 30 gives "WARNING".
    // `std::less<>` lets `find` take a `string_view` without building a string.
    std::map<std::string, int, std::less<>> by_name{
        {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}, {"ERROR", ERROR}, {"WARN", WARNING},
        {"WARNING", WARNING},   {"INFO", INFO},      {"DEBUG", DEBUG}, {"NOTSET", NOTSET}};
};
LevelNames& names() {
    static LevelNames n;
    return n;
}
}  // namespace

std::string_view standard_level_name(int level) noexcept {
    switch (level) {
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        default: return {};
    }
}

std::string get_level_name(int level) {
    if (auto standard = standard_level_name(level); !standard.empty()) return std::string(standard);  // without the lock
    auto& n = names();
    std::shared_lock lock(n.mutex);
    auto it = n.by_level.find(level);
    if (it != n.by_level.end()) return it->second;
    return "Level " + std::to_string(level);
}

void add_level_name(int level, std::string name) {
    auto& n = names();
    std::unique_lock lock(n.mutex);
    // Copies `name` as the key before the next line moves it away. An earlier name for the same
    // level stays valid here.
    n.by_name[name] = level;
    n.by_level[level] = std::move(name);
}

int check_level(std::string_view name) {
    int value = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    // The whole text must be a number: "15" gives 15, while "15x" or an overflowing number is
    // looked up as a name.
    if (ec == std::errc() && end == name.data() + name.size() && !name.empty()) return value;
    auto& n = names();
    std::shared_lock lock(n.mutex);
    auto it = n.by_name.find(name);
    if (it == n.by_name.end()) throw ValueError("Unknown level: '" + std::string(name) + "'");
    return it->second;
}

}  // namespace runtime::logging
