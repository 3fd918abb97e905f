// Zip extraction: any file ends in an extraction below its directory or an ordinary error,
// never a write outside it (checked after every input).
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.hpp"
#include "runtime/error.hpp"
#include "runtime/zip/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    const auto& dir = fuzz::scratch();
    dir.clear();
    const std::string zip = dir.write("in.zip", fuzz::bytes(data, size));
    fs::create_directory(dir.path() / "out");
    try {
        runtime::zip::ZipReader reader(zip);
        (void)reader.names();
        // Small limits: a fuzzer's bomb must end as an error, not fill the disk.
        reader.extract_all((dir.path() / "out").string(),
                           {.max_total_size = 64 << 20, .max_members = 4096, .check_free_space = false});
    } catch (const runtime::Error&) {
    }
    // Nothing may land next to the extraction directory.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const auto name = entry.path().filename();
        if (name != "in.zip" && name != "out") __builtin_trap();
    }
    return 0;
}
