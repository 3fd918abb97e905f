// Zip extraction: any file ends in an extraction below its directory or an ordinary error,
// never a write outside it (checked after every input). Half of what was extracted is then
// removed and extracted again as missing, which must write below it too.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/zip/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    const auto& dir = fuzz::scratch();
    dir.clear();
    const std::string zip = dir.write("in.zip", fuzz::bytes(data, size));
    const fs::path out = dir.path() / "out";
    fs::create_directory(out);
    // Small limits: a fuzzer's bomb must end as an error, not fill the disk.
    const runtime::zip::ExtractLimits limits{.max_total_size = 64 << 20, .max_members = 4096, .check_free_space = false};
    try {
        runtime::zip::ZipReader reader(zip);
        (void)reader.names();
        (void)reader.directory_digest();
        reader.extract_all(out.string(), limits);
        std::vector<fs::path> extracted;
        for (const auto& entry : fs::recursive_directory_iterator(out)) extracted.push_back(entry.path());
        for (size_t i = 0; i < extracted.size(); i += 2) fs::remove_all(extracted[i]);
        const runtime::fs::UniqueFd held(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        (void)reader.extract_missing_at(held.get(), out.string(), limits);
        (void)reader.file_members();
        reader.for_each_file_name([](std::string_view name) {
            if (name.starts_with('/') || name == ".." || name.starts_with("../") || name.find("/../") != std::string::npos)
                __builtin_trap();
        });
    } catch (const runtime::Error&) {
    } catch (const fs::filesystem_error&) {
    }
    // Nothing may land next to the extraction directory.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const auto name = entry.path().filename();
        if (name != "in.zip" && name != "out") __builtin_trap();
    }
    return 0;
}
