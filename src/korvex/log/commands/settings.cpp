/*
 * Derives the installation prefix, the per-user archive directory and the logging configuration.
 * Each accessor holds its value in a function-local static, so concurrent first calls still
 * compute it once, and a later change of HOME goes unnoticed.
 */
#include "korvex/log/commands/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "runtime/process/executable.hpp"

namespace korvex::log::commands::settings {

namespace fs = std::filesystem;

namespace {

std::string home_directory() {
    if (const char* home = std::getenv("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A uid without an entry also returns 0 but leaves `found` null. `pw_dir` points into
    // `buffer`, so it must be copied into the returned string before this function ends.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "~";
}

}  // namespace

fs::path venv_path_of(const fs::path& executable) {
    // <prefix>/bin/<program>: the prefix is two levels up.
    return executable.parent_path().parent_path();
}

fs::path user_archives_directory() {
    std::string home = home_directory();
    // "/home/tester//" becomes "/home/tester", and "/" becomes empty, giving "/.korvex".
    if (home != "~")
        while (!home.empty() && home.back() == '/') home.pop_back();
    // An empty HOME leaves the path at the filesystem root, as the tilde expansion does.
    return fs::path(home + "/.korvex");
}

const fs::path& VENV_PATH() {
    static const fs::path path = venv_path_of(runtime::process::executable_path());
    return path;
}

const fs::path& USER_ARCHIVES_DIRECTORY() {
    static const fs::path path = user_archives_directory();
    return path;
}

const runtime::Value& LOGGING() {
    static const runtime::Value config = [] {
        runtime::Map commands;
        commands.set("level", "DEBUG");
        commands.set("propagate", false);
        runtime::Map loggers;
        // The dotted logger name is a single key, not nested maps.
        loggers.set("korvex.log.commands", runtime::Value(std::move(commands)));
        runtime::Map m;
        m.set("version", 1);
        m.set("disable_existing_loggers", false);
        m.set("loggers", runtime::Value(std::move(loggers)));
        return runtime::Value(std::move(m));
    }();
    return config;
}

void init() {
    VENV_PATH();
    USER_ARCHIVES_DIRECTORY();
    LOGGING();
}

}  // namespace korvex::log::commands::settings
