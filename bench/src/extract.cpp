// bench-extract ZIP DIR: extracts ZIP into DIR with our extraction and prints the seconds taken.
// Driven side by side with unzip and Python's zipfile by the script bench/extract.
#include <chrono>
#include <cstdio>
#include <exception>

#include "runtime/zip/zip.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench-extract ZIP DIR\n");
        return 2;
    }
    try {
        auto start = std::chrono::steady_clock::now();
        runtime::zip::ZipReader(argv[1]).extract_all(argv[2]);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%.4f\n", took.count());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-extract: %s\n", e.what());
        return 1;
    }
}
