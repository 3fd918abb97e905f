/*
 * Keeps a table of locks sorted by rank and drives all of them from one set of pthread_atfork
 * hooks. The registry's mutex is taken first and stays held across the fork, so the table cannot
 * change between prepare and release.
 */
#include "runtime/logging/fork_locks.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace runtime::logging {

namespace {

struct Entry {
    int rank;
    ForkLock lock;
};

// Plain storage without destructors: hooks may run while the process exits.
std::mutex registry_mutex;
std::array<Entry, 16> entries;
size_t count = 0;

void prepare_all() {
    registry_mutex.lock();
    for (size_t i = 0; i < count; ++i) entries[i].lock.prepare();
}
void parent_all() {
    for (size_t i = count; i-- > 0;) entries[i].lock.parent();
    registry_mutex.unlock();
}
void child_all() {
    for (size_t i = count; i-- > 0;) entries[i].lock.child();
    new (&registry_mutex) std::mutex();
}

}  // namespace

void register_fork_lock(int rank, ForkLock lock) {
    static const int registered = ::pthread_atfork(&prepare_all, &parent_all, &child_all);
    (void)registered;
    std::lock_guard guard(registry_mutex);
    if (count == entries.size()) std::abort();  // a fixed, small set of runtime locks
    entries[count++] = Entry{rank, lock};
    // Locks registered with ranks 40, 10 and 40 end as 10, 40, 40, the equal ones in registration
    // order.
    std::stable_sort(entries.begin(), entries.begin() + static_cast<long>(count),
                     [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
}

}  // namespace runtime::logging
