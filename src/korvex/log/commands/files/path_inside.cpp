/*
 * Decides whether a path stays below a base directory, and opens regular files through a held one.
 * The predicates differ in what they consult: lexically_inside uses the text alone,
 * resolves_inside needs both paths to exist, and lands_inside accepts a missing tail. Paths are
 * compared by under, which expects them normalised. open_held compares no paths; it records the
 * stamp and base identity that InsideFiles::find later checks.
 */
#include "korvex/log/commands/files/path_inside.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace korvex::log::commands {

namespace {

std::optional<std::string> real_path(const std::filesystem::path& p) {
    // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(p.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool under(const std::string& base, const std::string& path) {
    if (path == base) return true;
    // Root needs its own case: in "/etc" the character after the base is 'e', not a separator.
    if (base == "/") return true;
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// The file opened, as it stood (`st`) in its base (`base_st`).
InsideFile found(runtime::fs::UniqueFd fd, const struct stat& st, const struct stat& base_st) {
    return InsideFile{std::make_shared<const runtime::fs::UniqueFd>(std::move(fd)), runtime::fs::FileStamp::of(st),
                      static_cast<uint64_t>(base_st.st_dev), static_cast<uint64_t>(base_st.st_ino)};
}

}  // namespace

bool lexically_inside(const std::filesystem::path& base, const std::filesystem::path& name) {
    for (const auto& part : name)
        if (part == "..") return false;
    if (!name.is_absolute()) return true;
    const std::string b = base.lexically_normal().string();
    const std::string n = name.lexically_normal().string();
    // lexically_normal keeps a trailing slash. With base "/a/b/", under would look for '/' at
    // index 5 of "/a/b/c" and find 'c', so the slash is cut; root stays "/".
    std::string trimmed = b.size() > 1 && b.back() == '/' ? b.substr(0, b.size() - 1) : b;
    return under(trimmed, n);
}

bool resolves_inside(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto rb = real_path(base);
    auto rp = real_path(path);
    return rb && rp && under(*rb, *rp);
}

bool lands_inside(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto rb = real_path(base);
    std::error_code ec;
    const std::filesystem::path landing = std::filesystem::weakly_canonical(path, ec);
    return rb && !ec && under(*rb, landing.string());
}

std::optional<InsideFile> open_held(const runtime::fs::FileAt& file, int* failure) {
    auto none = [failure](int err) -> std::optional<InsideFile> {
        if (failure) *failure = err;
        return std::nullopt;
    };
    if (!file.dir()) return none(0);
    runtime::fs::UniqueFd fd = file.open(O_RDONLY | O_NONBLOCK);
    struct stat st {}, base_st {};
    if (!fd) {
        // Saved at once, since the second open and fstat below may overwrite errno.
        const int err = errno;
        if (runtime::fs::names_no_file_below(err)) return none(0);
        // A socket is never opened (ENXIO), nor a device without its driver: looking tells
        // whether what refused is a file at all.
        const runtime::fs::UniqueFd there = file.open(O_PATH);
        // O_PATH yields a descriptor without opening the object for reading, so its type can still
        // be seen. A regular file refused with EACCES falls through and reports EACCES.
        if (there && ::fstat(there.get(), &st) == 0 && !S_ISREG(st.st_mode)) return none(0);
        return none(err);
    }
    if (::fstat(fd.get(), &st) != 0) return none(errno);
    // Checked on the open descriptor, so the type and stamp describe the very file that will be
    // read, even if the name changes meanwhile.
    if (!S_ISREG(st.st_mode)) return none(0);
    if (::fstat(file.dir()->fd(), &base_st) != 0) return none(errno);
    return found(std::move(fd), st, base_st);
}

}  // namespace korvex::log::commands
