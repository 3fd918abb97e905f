/*
 * Keeps three process-wide tables, each behind its own mutex: hooks to run in a forked child,
 * callbacks to run at process end, and names of loaded modules. `fork()` ties the first two
 * together: the child drops the inherited callbacks, then walks a copy of the hook list. Callbacks
 * leave through `run_finalizers()`, reached from `std::atexit` or from `exit_child()`. Hooks and
 * callbacks run with no registry lock held, so they may call back into these functions.
 */
#include "runtime/process/after_fork.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>

#include "runtime/error.hpp"
#include "runtime/logging/fork_locks.hpp"
#include "runtime/logging/stream.hpp"

namespace runtime::process {

namespace {

// Each registry is never destroyed (hooks and finalizers run while the process exits) and its
// lock is a fork lock: a child forked while another thread registers finds it free.
template <class Data, int Rank>
struct Guarded {
    std::mutex mutex;
    Data data;
    // The lambdas call `get()` again, so they must not run until the initialisation of `g` has
    // finished. The child's mutex is rebuilt in place because the copy it inherits is locked.
    static Guarded& get() {
        static Guarded* g = [] {
            auto* created = new Guarded;
            runtime::logging::register_fork_lock(
                Rank, {[] { get().mutex.lock(); }, [] { get().mutex.unlock(); }, [] { new (&get().mutex) std::mutex(); }});
            return created;
        }();
        return *g;
    }
};

struct AfterFork {
    uint64_t next_key = 1;
    std::vector<AfterForkEntry> entries;
};
using AfterForkRegistry = Guarded<AfterFork, runtime::logging::kAfterForkRegistryLock>;

struct Finalizer {
    uint64_t id;
    int priority;
    std::function<void()> callback;
};
struct Finalizers {
    uint64_t next_id = 1;
    bool at_exit_registered = false;
    std::vector<Finalizer> pending;
};
using FinalizerRegistry = Guarded<Finalizers, runtime::logging::kFinalizersLock>;

using ModuleTable = Guarded<std::set<std::string, std::less<>>, runtime::logging::kModulesLock>;

// Swallows its own failures: an exception leaving an `atexit` handler would terminate the process.
void report(const char* what, std::exception_ptr error) {
    try {
        runtime::logging::stderr_stream()->write(std::string(what) + "\n" + format_trace(error) + "\n");
    } catch (...) {
        // Nowhere left to report to.
    }
}

void clear_finalizers() {
    auto& r = FinalizerRegistry::get();
    std::lock_guard lock(r.mutex);
    r.data.pending.clear();
}

}  // namespace

uint64_t register_after_fork(void* object, AfterForkHook hook) {
    auto& r = AfterForkRegistry::get();
    std::lock_guard lock(r.mutex);
    // Keys start at 1, so the default key 0 of an entry is never handed out.
    uint64_t key = r.data.next_key++;
    r.data.entries.push_back({key, object, hook});
    return key;
}

std::vector<AfterForkEntry> after_fork_entries() {
    auto& r = AfterForkRegistry::get();
    std::lock_guard lock(r.mutex);
    return r.data.entries;
}

bool remove_after_fork(uint64_t key) {
    auto& r = AfterForkRegistry::get();
    std::lock_guard lock(r.mutex);
    auto it = std::find_if(r.data.entries.begin(), r.data.entries.end(), [&](const auto& e) { return e.key == key; });
    if (it == r.data.entries.end()) return false;
    r.data.entries.erase(it);
    return true;
}

pid_t fork() {
    // Touch the registries first, so their fork locks exist before this fork.
    AfterForkRegistry::get();
    FinalizerRegistry::get();
    ModuleTable::get();
    pid_t pid = ::fork();
    if (pid < 0) raise_os_error("fork", errno);
    if (pid > 0) return pid;
    // Before the hooks, so that finalizers a hook registers belong to the child and survive.
    clear_finalizers();
    // A hook may register or remove entries: walk a snapshot.
    for (const auto& entry : after_fork_entries()) {
        try {
            entry.hook(entry.object);
        } catch (...) {
            report("after forker raised exception", std::current_exception());
        }
    }
    return 0;
}

void exit_child(int status) {
    // `_exit` skips `atexit` handlers, so the finalizers have to be run by hand here.
    run_finalizers();
    ::_exit(status);
}

uint64_t register_finalizer(std::function<void()> callback, int exitpriority) {
    auto& r = FinalizerRegistry::get();
    std::lock_guard lock(r.mutex);
    // The flag stays set in a forked child, which is right: the child inherits the `atexit`
    // registration along with it.
    if (!r.data.at_exit_registered) {
        r.data.at_exit_registered = true;
        std::atexit(&run_finalizers);
    }
    uint64_t id = r.data.next_id++;
    r.data.pending.push_back({id, exitpriority, std::move(callback)});
    return id;
}

void cancel_finalizer(uint64_t id) {
    auto& r = FinalizerRegistry::get();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.data.pending, [&](const Finalizer& f) { return f.id == id; });
}

size_t pending_finalizers() {
    auto& r = FinalizerRegistry::get();
    std::lock_guard lock(r.mutex);
    return r.data.pending.size();
}

void run_finalizers() {
    auto& r = FinalizerRegistry::get();
    // One at a time, unlocked while it runs: a finalizer may log, register or cancel others.
    for (;;) {
        Finalizer next;
        {
            std::lock_guard lock(r.mutex);
            if (r.data.pending.empty()) return;
            // The choice is made afresh each round, so a finalizer added by a callback competes at
            // once. With ids 1, 2, 3 at priorities 0, 5, 5 the order is 3, 2, 1.
            auto best = std::max_element(r.data.pending.begin(), r.data.pending.end(), [](const auto& a, const auto& b) {
                return a.priority != b.priority ? a.priority < b.priority : a.id < b.id;
            });
            next = std::move(*best);
            // Removed before it runs, so a callback that throws is not picked again.
            r.data.pending.erase(best);
        }
        try {
            next.callback();
        } catch (...) {
            report("Error calling finalizer", std::current_exception());
        }
    }
}

void mark_module_loaded(std::string_view name) {
    auto& t = ModuleTable::get();
    std::lock_guard lock(t.mutex);
    t.data.emplace(name);
}

bool is_module_loaded(std::string_view name) {
    auto& t = ModuleTable::get();
    std::lock_guard lock(t.mutex);
    // `std::less<>` lets the set compare against the view without building a string.
    return t.data.find(name) != t.data.end();
}

}  // namespace runtime::process
