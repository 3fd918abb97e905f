/*
 * Answers repeated reads of a file from a short list of descriptors already open. find returns one
 * only after stat shows that the path still matches the stamp taken at opening; otherwise the
 * caller has to open the file again and pass it to keep. Both locate entries through entry_of, a
 * linear search that the size cap keeps short, and both advance one clock whose values decide
 * which entry is evicted.
 */
#include "korvex/log/commands/files/inside_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "runtime/aio/aio.hpp"
#include "runtime/aio/per_thread.hpp"

namespace korvex::log::commands {

InsideFiles* InsideFiles::of_this_thread() { return runtime::aio::per_thread<InsideFiles>(); }

uint64_t InsideFiles::new_owner() {
    // Atomic because the sets are per thread while owner numbers are unique across the process.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

std::vector<InsideFiles::Entry>::iterator InsideFiles::entry_of(uint64_t owner, const std::string& base,
                                                                const std::string& path) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.owner == owner && e.path == path && e.base == base; });
}

std::optional<InsideFiles::Found> InsideFiles::find(uint64_t owner, const std::string& base, const std::string& path) {
    auto entry = entry_of(owner, base, path);
    if (entry == entries_.end()) return std::nullopt;
    const uint64_t turn = runtime::aio::loop_turn();
    // A look taken this turn is reused without a stat, so the size may lag behind a file that grew
    // since.
    if (entry->checked_turn == turn) {
        entry->used = ++clock_;
        return Found{entry->file.fd, entry->checked_size};
    }
    struct stat st {};
    bool stands = ::stat(path.c_str(), &st) == 0 && runtime::fs::FileStamp::of(st) == entry->file.stamp;
    // A path that goes through the base's own name reaches another file when the base is
    // replaced; any other path needs the base's identity checked as well.
    if (stands && !entry->through_base) {
        struct stat base_st {};
        stands = ::stat(base.c_str(), &base_st) == 0 &&
                 static_cast<uint64_t>(base_st.st_dev) == entry->file.base_device &&
                 static_cast<uint64_t>(base_st.st_ino) == entry->file.base_inode;
    }
    if (!stands) {
        // Only the set's reference goes: a descriptor already handed out stays open until its last
        // holder drops it.
        entries_.erase(entry);
        return std::nullopt;
    }
    entry->used = ++clock_;
    entry->checked_turn = turn;
    entry->checked_size = static_cast<int64_t>(st.st_size);
    return Found{entry->file.fd, entry->checked_size};
}

void InsideFiles::keep(uint64_t owner, const std::string& base, const std::string& path, InsideFile file) {
    auto entry = entry_of(owner, base, path);
    if (entry == entries_.end()) {
        if (entries_.size() >= kMaxInsideFiles) {
            entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                            [](const Entry& a, const Entry& b) { return a.used < b.used; }));
        }
        // The separator check keeps siblings apart: for base "/a/b", "/a/b/c" passes but "/a/bc"
        // has 'c' at index 4 and fails.
        const bool through_base = !base.empty() && path.size() > base.size() && path.starts_with(base) &&
                                  (base.back() == '/' || path[base.size()] == '/');
        entry = entries_.insert(entries_.end(), Entry{owner, base, path, through_base, {}, 0});
    }
    entry->file = std::move(file);
    // Drops any earlier look, whose checked_size belongs to the file just replaced.
    entry->checked_turn = 0;
    entry->used = ++clock_;
}

void InsideFiles::forget(uint64_t owner) {
    std::erase_if(entries_, [owner](const Entry& e) { return e.owner == owner; });
}

}  // namespace korvex::log::commands
