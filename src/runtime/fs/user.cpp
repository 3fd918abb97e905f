/*
 * Finds the effective user's login name and home directory, each from the password database and
 * the environment but in opposite order: the name asks the database first, the home directory asks
 * HOME first. An empty value counts as missing and moves on to the next source.
 */
#include "runtime/fs/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "runtime/error.hpp"

namespace runtime::fs {

namespace {

// getpwuid_r with a buffer grown on ERANGE; false when there is no entry.
template <class Use>
bool with_password_entry(Use use) {
    // Only a starting size; sysconf may give -1 when there is no fixed limit.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int err;
    while ((err = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (err != 0 || found == nullptr) return false;
    // The entry's strings point into the local buffer, so the callback must copy what it needs
    // before returning, as both callers do.
    use(*found);
    return true;
}

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

std::string login_name() {
    std::string name;
    if (with_password_entry([&](const passwd& pw) { name = pw.pw_name ? pw.pw_name : ""; }) && !name.empty()) {
        return name;
    }
    for (const char* var : {"LOGNAME", "USER"}) {
        if (const char* value = non_empty_env(var)) return value;
    }
    raise_os_error("login name of user " + std::to_string(geteuid()), ENXIO);
}

std::filesystem::path home_directory() {
    if (const char* home = non_empty_env("HOME")) return home;
    std::string dir;
    if (with_password_entry([&](const passwd& pw) { dir = pw.pw_dir ? pw.pw_dir : ""; }) && !dir.empty()) {
        return dir;
    }
    raise_os_error("home directory of user " + std::to_string(geteuid()), ENXIO);
}

}  // namespace runtime::fs
