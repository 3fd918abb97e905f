/*
 * Takes path strings apart, joins and folds them, and resolves them against the file system where
 * text is not enough. abspath is join followed by normpath, while realpath and is_within both rest
 * on resolve, which follows symlinks and gives nothing when the file system reports an error. The
 * two treat that failure differently: realpath falls back to the lexical abspath, and is_within
 * answers false.
 */
#include "runtime/fs/path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace runtime::fs {

std::string dirname(std::string_view path) {
    size_t cut = path.rfind('/');
    std::string_view head = cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1);
    // Trailing slashes go, unless the head is nothing but slashes ("/" or "//").
    if (head.find_first_not_of('/') != std::string_view::npos)
        head = head.substr(0, head.find_last_not_of('/') + 1);
    return std::string(head);
}

std::string basename(std::string_view path) {
    size_t cut = path.rfind('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string join(std::string_view first, std::initializer_list<std::string_view> rest) {
    std::string out(first);
    for (std::string_view part : rest) {
        // An empty part still adds the separator, so joining "a" and "" gives "a/".
        if (part.starts_with('/')) out = part;
        else if (out.empty() || out.ends_with('/')) out += part;
        else (out += '/') += part;
    }
    return out;
}

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    size_t leading = 0;
    if (path.starts_with('/')) leading = path.starts_with("//") && !path.starts_with("///") ? 2 : 1;
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The last part ends at path.size(), which sets start one past it and ends the loop.
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // A ".." is kept only where nothing can cancel it: "../../a" stays whole, "a/../b" becomes
        // "b", and "/../a" becomes "/a" because the root has no parent.
        if (part != ".." || (leading == 0 && parts.empty()) || (!parts.empty() && parts.back() == ".."))
            parts.push_back(part);
        else if (!parts.empty())
            parts.pop_back();
    }
    std::string out(leading, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string expanduser(std::string_view path) {
    if (!path.starts_with('~')) return std::string(path);
    // The index where the user name ends: 1 for "~" and "~/x", 4 for "~bob/x".
    size_t cut = std::min(path.find('/', 1), path.size());
    std::string home;
    if (cut == 1) {
        if (const char* env = std::getenv("HOME")) {
            home = env;
        } else {
            const passwd* entry = ::getpwuid(::getuid());
            if (!entry) return std::string(path);
            home = entry->pw_dir;
        }
    } else {
        const passwd* entry = ::getpwnam(std::string(path.substr(1, cut - 1)).c_str());
        if (!entry) return std::string(path);
        home = entry->pw_dir;
    }
    while (home.ends_with('/')) home.pop_back();
    // A home of "/" has been trimmed to nothing by now, so "~/x" gives "/x" rather than "//x", and
    // a bare "~" needs the fallback below.
    std::string out = home + std::string(path.substr(cut));
    return out.empty() ? "/" : out;
}

std::string abspath(std::string_view path) {
    if (path.starts_with('/')) return normpath(path);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    return normpath(join(cwd, path));
}

namespace {
// Symlinks are resolved before ".." is applied, as the kernel does when opening the path; only
// the part that does not exist is folded lexically.
std::optional<std::string> resolve(std::string_view path) {
    std::error_code ec;
    std::filesystem::path full(path);
    if (!full.is_absolute()) full = std::filesystem::current_path(ec) / full;
    // Checked before weakly_canonical, which would overwrite the error from current_path.
    if (ec) return std::nullopt;
    auto resolved = std::filesystem::weakly_canonical(full, ec);
    if (ec) return std::nullopt;
    std::string out = resolved.lexically_normal().string();
    // "/a/b/" and "/a/b" must come out equal for the comparisons in is_within; the root keeps its
    // slash.
    if (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return out;
}
}  // namespace

std::string realpath(std::string_view path) { return resolve(path).value_or(abspath(path)); }

bool is_within(std::string_view base, std::string_view path) {
    auto root = resolve(base);
    auto target = resolve(join(base, path));
    if (!root || !target) return false;
    if (*target == *root) return true;
    // The slash stops a sibling with the same prefix from matching: "/srv/data" does not contain
    // "/srv/database".
    if (!root->ends_with('/')) *root += '/';
    return target->starts_with(*root);
}

}  // namespace runtime::fs
