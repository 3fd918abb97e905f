/*
 * Judges a relative path by its text first, then by where the base and the result really lead once
 * links are resolved, and returns the joined text rather than the resolved path.
 */
#include "runtime/fs/contain.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace runtime::fs {

namespace {

std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool is_below(const std::string& path, const std::string& root) {
    if (path == root) return true;
    if (root == "/") return true;
    // The slash test keeps "/srv/ab" from counting as below "/srv/a"; the length test comes first
    // so that the index is in range.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

std::optional<std::string> join_inside(const std::string& base, std::string_view relative) {
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return std::nullopt;
    std::string joined = base;
    size_t start = 0;
    // With "a/" the last pass starts at the size, 2, and yields an empty part, which is skipped.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        auto part = relative.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            if (joined.empty() || joined.back() != '/') joined.push_back('/');
            joined.append(part);
        }
        start = end + 1;
    }
    auto root = real_path(base);
    if (!root) return std::nullopt;
    // When realpath fails there is nothing to free, so the errno tested below is still its own.
    if (auto resolved = real_path(joined)) {
        if (!is_below(*resolved, *root)) return std::nullopt;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return std::nullopt;
    }
    return joined;
}

}  // namespace runtime::fs
