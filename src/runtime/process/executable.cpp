#include "runtime/process/executable.hpp"

#include <stdlib.h>
#include <sys/auxv.h>

#include <memory>

namespace runtime::process {

namespace {

std::filesystem::path find_executable() {
    const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!started || !*started) return {};
    // A relative path is taken from the working directory, as exec took it.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(started, nullptr), &::free);
    return resolved ? std::filesystem::path(resolved.get()) : std::filesystem::path();
}

}  // namespace

const std::filesystem::path& executable_path() {
    static const std::filesystem::path path = find_executable();
    return path;
}

}  // namespace runtime::process
