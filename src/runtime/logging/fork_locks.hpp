#pragma once
// Locks that must survive fork: each is taken before fork (so no other thread is inside it),
// released in the parent, and made fresh in the child, whose only thread could not release a
// lock taken under the parent's thread id.
//
// Locks are taken in ascending rank and released in descending rank. Give a lock a lower rank
// than every lock that may be taken while holding it: a handler's lock (held while a record is
// written) ranks below the logger tree's and the stream slots' locks, which a write may take.
namespace runtime::logging {

enum ForkLockRank : int {
    kHandlerLocks = 10,
    kWarningsLock = 20,
    kSequenceLock = 30,
    kLoggerTreeLock = 40,
    kStreamSlotsLock = 50,
    // Around the C library's time conversion, whose own lock a fork would leave taken.
    kTimeConversionLock = 55,
    // Registries of the process facilities: leaf locks, nothing is taken while they are held.
    kAfterForkRegistryLock = 60,
    kFinalizersLock = 70,
    kModulesLock = 80,
};

struct ForkLock {
    void (*prepare)();  // take the lock(s)
    void (*parent)();   // release them
    void (*child)();    // construct them afresh
};

// Thread-safe; call once per lock (from the lock's owner's first use).
void register_fork_lock(int rank, ForkLock lock);

}  // namespace runtime::logging
