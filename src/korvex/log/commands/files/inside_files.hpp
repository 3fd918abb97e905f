#pragma once
// Files found inside a base directory (open_held), kept open so that a page of one can be read on
// the loop without resolving the base and the file's path again for every page.
//
// An entry stands while its file is unchanged: a lookup stats the path (and the base, unless
// the path goes through the base's name), and the entry is used only when the path still names
// the same file (device, inode, size, modification and change time) and the base is still the
// same directory. That look is taken once per turn of the event loop (runtime::aio::loop_turn):
// the lookups of one turn share it. A swapped link, a rewritten or
// moved file or a replaced base lets the entry go, and the caller checks containment afresh. The
// descriptor held keeps the file's inode from being reused while the entry stands.
//
// One set serves every handler of the thread (the event loop's), each handler's entries told
// apart by its owner number: at most kMaxInsideFiles files are kept open however many archives
// are read in a session, and the least recently used goes first. No lock.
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
    // This thread's set; null once the thread's objects are being destroyed at its exit.
    static InsideFiles* of_this_thread();
    // A number no other owner of this process has.
    static uint64_t new_owner();

    // The file `owner` kept for (base, path) with its current size, when both stand unchanged
    // (one or two stats); nothing otherwise, and a stale entry is let go.
    struct Found {
        std::shared_ptr<const runtime::fs::UniqueFd> fd;
        int64_t size = 0;
    };
    std::optional<Found> find(uint64_t owner, const std::string& base, const std::string& path);
    // Keeps `file`, found by open_held for (base, path); replaces an entry for the same pair.
    void keep(uint64_t owner, const std::string& base, const std::string& path, InsideFile file);
    // Closes the files `owner` kept.
    void forget(uint64_t owner);
    size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        uint64_t owner = 0;
        std::string base, path;
        bool through_base = false;  // `path` begins with `base` and "/"
        InsideFile file;
        uint64_t used = 0;
        uint64_t checked_turn = 0;  // the turn whose look found the entry standing
        int64_t checked_size = 0;   // the file's size then
    };
    std::vector<Entry>::iterator entry_of(uint64_t owner, const std::string& base, const std::string& path);
    std::vector<Entry> entries_;
    uint64_t clock_ = 0;
};

}  // namespace korvex::log::commands
