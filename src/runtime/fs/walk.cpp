/*
 * Lists one directory at a time from a stack of paths, visiting its sorted entries before any
 * subdirectory is opened: for a/x and b the order is a, b, a/x. The root itself is not handed to
 * the visitor.
 */
#include "runtime/fs/walk.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace runtime::fs {

namespace stdfs = std::filesystem;

void walk_in_name_order(const stdfs::path& root, const std::function<bool(const stdfs::directory_entry&)>& visit) {
    std::vector<stdfs::path> pending{root};
    while (!pending.empty()) {
        stdfs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        stdfs::directory_iterator it(dir, ec);
        if (ec) continue;
        std::vector<stdfs::directory_entry> entries;
        // An error midway ends the listing, but the entries read so far are still visited.
        for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        std::vector<stdfs::path> subdirs;
        for (const auto& entry : entries) {
            if (!visit(entry)) return;
            std::error_code kind_ec;
            // is_directory follows links, hence the second test; an entry whose type cannot be
            // read is visited but not entered.
            if (entry.is_directory(kind_ec) && !entry.is_symlink(kind_ec)) subdirs.push_back(entry.path());
        }
        // Pushed in reverse so the first subdirectory is walked next.
        pending.insert(pending.end(), std::make_move_iterator(subdirs.rbegin()), std::make_move_iterator(subdirs.rend()));
    }
}

}  // namespace runtime::fs
