#pragma once
// Files found inside a base directory (open_held), kept open so that a page of one can be read on the loop
// without resolving the base and the file's path again for every page.
//
// An entry stands while its file is unchanged: a lookup stats the path (and the base, unless
// the path goes through the base's name), and the entry is used only when the path still names
// the same file (device, inode, size, modification and change time) and the base is still the
// same directory. That look is taken once per turn of the event loop (runtime::aio::loop_turn):
// the lookups of one turn share it. A swapped link, a rewritten or
// moved file or a replaced base lets the entry go, and the caller checks containment afresh. The
// descriptor held keeps the file's inode from being reused while the entry stands.
//
// Loop thread only (no lock). At most kMaxInsideFiles entries; the least recently used goes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvex/log/commands/files/path_inside.hpp"

namespace korvex::log::commands {

inline constexpr size_t kMaxInsideFiles = 32;

class InsideFiles {
public:
    // The file kept for (base, path) with its current size, when both stand unchanged (one or
    // two stats); nothing otherwise, and a stale entry is let go.
    struct Found {
        std::shared_ptr<const runtime::fs::UniqueFd> fd;
        int64_t size = 0;
    };
    std::optional<Found> find(const std::string& base, const std::string& path);
    // Keeps `file`, found by open_held for (base, path); replaces an entry for the same pair.
    void keep(const std::string& base, const std::string& path, InsideFile file);

private:
    struct Entry {
        std::string base, path;
        bool through_base = false;  // `path` begins with `base` and "/"
        InsideFile file;
        uint64_t used = 0;
        uint64_t checked_turn = 0;  // the turn whose look found the entry standing
        int64_t checked_size = 0;   // the file's size then
    };
    std::vector<Entry> entries_;
    uint64_t clock_ = 0;
};

}  // namespace korvex::log::commands
