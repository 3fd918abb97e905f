#pragma once
// How the C heap grows under a program that builds big value graphs (a parsed report of 100k
// sections is some 300 MiB of small blocks). Called once at program start, before threads.

namespace runtime {

// Grows each heap in large steps rather than 128 KiB at a time: a big parse otherwise spends a
// good part of its time in the system calls that extend the heap. Pages are still made
// resident only when used, so small programs do not grow.
void set_heap_growth() noexcept;

// Runs this program again (the same arguments, from process::executable_path) with glibc's malloc
// tunable that backs the heaps with transparent huge pages, unless the environment already names
// that tunable, the system has huge pages turned off or the program's file cannot be told; returns
// when it does not run it again (the exec failing included). The program run again keeps the name
// the system shows for it (`ps`, `pgrep`). Call first thing in main, before threads (and before
// anything changes the working directory). A parse of 100k sections takes some 300 MiB in fresh
// pages: in 2 MiB pages that is a few hundred page faults instead of some 75,000, which on a
// virtual machine cost a good part of the parse.
void exec_with_huge_page_heaps(char** argv) noexcept;

// Hands the free memory of every heap back to the system. For after a big graph is dropped on
// one thread while another is about to build the next: each thread allocates from a heap of its
// own, which cannot reuse what the other freed.
void release_free_memory() noexcept;

}  // namespace runtime
