#pragma once
// How the C heap grows under a program that builds big value graphs (a parsed report of 100k
// sections is some 300 MiB of small blocks). Called once at program start, before threads.

namespace runtime {

// Grows each heap in large steps rather than 128 KiB at a time: a big parse otherwise spends a
// good part of its time in the system calls that extend the heap. Pages are still made
// resident only when used, so small programs do not grow.
void set_heap_growth() noexcept;

// Hands the free memory of every heap back to the system. For after a big graph is dropped on
// one thread while another is about to build the next: each thread allocates from a heap of its
// own, which cannot reuse what the other freed.
void release_free_memory() noexcept;

}  // namespace runtime
