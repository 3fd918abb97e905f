#pragma once
// Process facilities for workers forked by a test run: the after-fork registry, exit
// finalizers with a priority, and the table of loaded modules.
//
// After-fork registry: `register_after_fork(object, hook)` makes every child started with
// `fork()` call `hook(object)` before the child's own work, in registration order. The registry
// does not own its objects: an object removes its entries before it is destroyed. A hook that
// throws is reported on the standard error stream and the next hook still runs.
//
// Exit finalizers: `register_finalizer` runs a callback once when the process ends, through
// `run_finalizers()` (called at `std::exit`, and by `exit_child` before `_exit`). Higher
// priorities run first; among equal priorities the later registration runs first. A child
// started with `fork()` starts with no finalizers: its parent's belong to the parent.
//
// Modules: a process-wide set of loaded module names ("korvex.runvane"), for code that must
// use a module only when something else has already loaded it.
//
// All functions are thread-safe; their locks are held across fork and made fresh in the child.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::process {

using AfterForkHook = void (*)(void* object);

struct AfterForkEntry {
    uint64_t key = 0;
    void* object = nullptr;
    AfterForkHook hook = nullptr;
};

uint64_t register_after_fork(void* object, AfterForkHook hook);
// The entries in registration order, as a snapshot.
std::vector<AfterForkEntry> after_fork_entries();
// False when no entry has the key.
bool remove_after_fork(uint64_t key);

// fork(2); in the child, clears the inherited finalizers, then runs the after-fork hooks.
// Raises OSError when the process cannot be forked.
pid_t fork();
// Ends a child: runs its finalizers, then `_exit(status)` (no static destructors, no stdio
// flush of buffers the parent owns).
[[noreturn]] void exit_child(int status);

// Returns an id for `cancel_finalizer`.
uint64_t register_finalizer(std::function<void()> callback, int exitpriority);
void cancel_finalizer(uint64_t id);
// Runs and removes every finalizer; an error of one is reported on the standard error stream.
void run_finalizers();
size_t pending_finalizers();

void mark_module_loaded(std::string_view name);
bool is_module_loaded(std::string_view name);

}  // namespace runtime::process
