#include "runtime/value/heap_growth.hpp"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/process/executable.hpp"

namespace runtime {

namespace {
// One step spans a whole per-thread heap (64 MiB on 64-bit glibc), so a worker's heap is
// extended once rather than hundreds of times.
constexpr int kTopPad = 64 << 20;
}  // namespace

void set_heap_growth() noexcept { mallopt(M_TOP_PAD, kTopPad); }

void exec_with_huge_page_heaps(char** argv) noexcept {
    constexpr const char* kTunable = "glibc.malloc.hugetlb";
    // The program's name as `ps`, `top` and `pgrep` show it is the one exec gives: the last part
    // of the path run, which is the file's own name rather than the one of a link it was started
    // by. It is handed across the exec and taken back by the program run again.
    constexpr const char* kNameCarrier = "RUNTIME_PROCESS_NAME";
    if (const char* name = std::getenv(kNameCarrier)) {
        ::prctl(PR_SET_NAME, name);
        ::unsetenv(kNameCarrier);
    }
    // Told now, while the working directory is the one it was started from.
    const std::filesystem::path& self = process::executable_path();
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::string(tunables).find(kTunable) != std::string::npos) return;
    // Where this program is cannot be told: it goes on as it is.
    if (self.empty()) return;
    try {
        std::string mode;
        std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
        if (mode.empty() || mode.find("[never]") != std::string::npos) return;
        std::string value = tunables && *tunables ? std::string(tunables) + ":" : std::string();
        value += kTunable;
        value += "=1";
        if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
    } catch (...) {
        return;
    }
    char name[16] = {};
    if (::prctl(PR_GET_NAME, name) == 0) ::setenv(kNameCarrier, name, 1);
    ::execv(self.c_str(), argv);
    // Not run again: go on as this process, and leave the tunable set for what it starts.
    ::unsetenv(kNameCarrier);
}

void release_free_memory() noexcept { malloc_trim(0); }

}  // namespace runtime
