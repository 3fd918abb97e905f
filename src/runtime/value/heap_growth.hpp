#pragma once
// How the C heap grows under a program that builds big value graphs (a parsed report of 100k
// sections is some 300 MiB of small blocks). Called once at program start, before threads.

namespace runtime {

// Grows each heap in large steps rather than 128 KiB at a time: a big parse otherwise spends a
// good part of its time in the system calls that extend the heap. Pages are still made
// resident only when used, so small programs do not grow.
void set_heap_growth() noexcept;

}  // namespace runtime
