#include "runtime/process/executable.hpp"

#include <stdlib.h>
#include <sys/auxv.h>

#include <memory>
#include <string>

namespace runtime::process {

namespace {

std::filesystem::path resolved(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    return real ? std::filesystem::path(real.get()) : std::filesystem::path();
}

// The name a start through a descriptor gets. The descriptor is closed at the exec when it was
// close-on-exec, and its number may be taken by any file opened since: never read as a path.
bool names_descriptor(std::string_view started) {
    return started.starts_with("/dev/fd/") || started.starts_with("/proc/self/fd/");
}

}  // namespace

std::filesystem::path executable_path_of(std::string_view started) {
    if (!started.empty() && !names_descriptor(started)) {
        // A relative path is taken from the working directory, as exec took it.
        if (auto path = resolved(std::string(started)); !path.empty()) return path;
    }
    // The link reads "<path> (deleted)" once the file is gone, which resolves to nothing.
    return resolved("/proc/self/exe");
}

const std::filesystem::path& executable_path() {
    static const std::filesystem::path path = [] {
        const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        return executable_path_of(started ? started : "");
    }();
    return path;
}

}  // namespace runtime::process
