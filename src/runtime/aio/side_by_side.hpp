#pragma once
// One walk of a large model cut into independent jobs, run on a few threads at once while the
// caller waits (and works along). For work the caller cannot hand back to the loop in pieces:
// writing or measuring a whole result.
#include <cstddef>
#include <functional>

namespace runtime::aio {

// How many threads one such walk may take (the machine's, at most 8).
unsigned side_by_side_threads();

// Runs `job(0)` .. `job(count - 1)`, each once, on up to `threads` threads, the calling one
// included. After a job fails no new one starts; the first failure is raised here once all
// threads have stopped. Fewer threads when the system will not start more.
void run_side_by_side(size_t count, unsigned threads, const std::function<void(size_t)>& job);

}  // namespace runtime::aio
