#include "korvex/log/commands/live/live_handover.hpp"

#include <algorithm>
#include <vector>

#include "runtime/error.hpp"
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
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        std::vector<fs::directory_entry> entries;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        std::vector<fs::path> subdirs;
        for (const auto& entry : entries) {
            std::error_code kind_ec;
            if (entry.is_symlink(kind_ec)) {
                if (entry.path().filename() == wanted && entry.is_regular_file(kind_ec) && complete_zip(entry.path())) {
                    return entry.path();
                }
                continue;
            }
            if (entry.is_directory(kind_ec)) {
                subdirs.push_back(entry.path());
            } else if (entry.path().filename() == wanted && entry.is_regular_file(kind_ec) &&
                       complete_zip(entry.path())) {
                return entry.path();
            }
        }
        // Depth first in name order: the first subdirectory is walked next.
        for (auto sub = subdirs.rbegin(); sub != subdirs.rend(); ++sub) pending.push_back(std::move(*sub));
    }
    return std::nullopt;
}

}  // namespace korvex::log::commands
