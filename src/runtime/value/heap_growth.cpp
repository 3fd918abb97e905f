#include "runtime/value/heap_growth.hpp"

#include <malloc.h>

namespace runtime {

namespace {
// One step spans a whole per-thread heap (64 MiB on 64-bit glibc), so a worker's heap is
// extended once rather than hundreds of times.
constexpr int kTopPad = 64 << 20;
}  // namespace

void set_heap_growth() noexcept { mallopt(M_TOP_PAD, kTopPad); }

void release_free_memory() noexcept { malloc_trim(0); }

}  // namespace runtime
