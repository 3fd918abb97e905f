#include "korvex/log/commands/live/live_handover.hpp"

#include "runtime/error.hpp"
#include "runtime/fs/walk.hpp"
#include "runtime/zip/zip.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;

fs::path archive_root(const fs::path& runinfo_dir) { return runinfo_dir.parent_path().parent_path() / "archive"; }

namespace {

// A zip writer puts the central directory last: until it is there the archive does not open.
bool complete_zip(const fs::path& path) {
    try {
        runtime::zip::ZipReader reader(path.string());
        return true;
    } catch (const runtime::Error&) {
        return false;
    }
}

}  // namespace

std::optional<fs::path> find_job_archive(const fs::path& root, const std::string& run_name) {
    // Names are compared as they are: a run name holding "[", "*" or "?" is no pattern.
    const std::string wanted = run_name + ".zip";
    std::optional<fs::path> found;
    runtime::fs::walk_in_name_order(root, [&](const fs::directory_entry& entry) {
        std::error_code kind_ec;
        if (entry.path().filename() == wanted && entry.is_regular_file(kind_ec) && complete_zip(entry.path())) {
            found = entry.path();
            return false;
        }
        return true;
    });
    return found;
}

}  // namespace korvex::log::commands
