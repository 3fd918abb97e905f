// The archive search of the catalogue module: walks the archive roots for "**/*.zip" (or
// "**/reporter.sock" in live mode) and orders the matches by modification time.
#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "korvex/configuration/configuration.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "korvex/log/commands/settings.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/user.hpp"
#include "runtime/fs/walk.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/process/stop_signals.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;
using runtime::text::format;

namespace {

runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.archive_catalog"); }

struct Mode {
    std::string_view folder_name;
    std::string_view conf_folder_name;
    bool (*matches)(std::string_view name);
};

const Mode kArchiveMode{"archive", "runinfo.archive", [](std::string_view name) { return name.ends_with(".zip"); }};
const Mode kLiveMode{"runinfo", "runinfo.directory", [](std::string_view name) { return name == "reporter.sock"; }};

const Mode& mode_of(bool liveview) { return liveview ? kLiveMode : kArchiveMode; }


// True when `root` exists; an error other than "not there" (a directory above it denies access)
// is raised, so a misconfigured machine is not mistaken for one without archives.
bool root_exists(const fs::path& root) {
    std::error_code ec;
    fs::file_status status = fs::status(root, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
        runtime::raise_os_error(root.string(), ec.value());
    }
    return fs::exists(status);
}

// Every entry whose name matches, in the walk's order (depth first, name order, links to
// directories not followed); entries that cannot be read are passed over. A stop signal ends the
// walk: a tree of many directories takes seconds, and the viewer is about to end.
void collect_matches(const fs::path& root, const Mode& mode, std::vector<fs::path>& out) {
    runtime::fs::walk_in_name_order(root, [&](const fs::directory_entry& entry) {
        if (runtime::process::stop_pending()) return false;
        if (mode.matches(entry.path().filename().native())) out.push_back(entry.path());
        return true;
    });
}

}  // namespace

std::optional<std::string> configured_root(bool liveview) {
    return configuration::configuration().get_text("runvane." + std::string(mode_of(liveview).conf_folder_name));
}

ArchiveRoots archive_roots(bool liveview) {
    const Mode& mode = mode_of(liveview);
    ArchiveRoots roots;
    // Without the prefix there is no shared root: "users/<login>/..." alone would be read from
    // whatever the working directory is.
    if (const fs::path& prefix = settings::VENV_PATH(); !prefix.empty()) {
        roots.shared_archive = prefix / "users" / runtime::fs::login_name() / mode.folder_name;
    }
    roots.user_archive = settings::USER_ARCHIVES_DIRECTORY() / mode.folder_name;
    roots.conf_key = mode.conf_folder_name;
    if (auto configured = configured_root(liveview); configured && !configured->empty()) roots.conf_archive = *configured;
    return roots;
}

std::vector<fs::path> find_all_archives(bool liveview, bool reverse) {
    return find_all_archives(archive_roots(liveview), liveview, reverse);
}

std::vector<fs::path> find_all_archives(const ArchiveRoots& roots, bool liveview, bool reverse) {
    const Mode& mode = mode_of(liveview);
    std::vector<fs::path> matches;
    for (const fs::path& root : {roots.shared_archive, roots.user_archive})
        if (!root.empty() && root_exists(root)) collect_matches(root, mode, matches);
    if (!roots.conf_archive.empty()) collect_matches(roots.conf_archive, mode, matches);

    if (matches.empty()) {
        std::string searched;
        for (const fs::path& root : {roots.shared_archive, roots.user_archive})
            if (!root.empty()) searched += "\n" + root.string();
        logger().info(format("No {} file was found under the following directories:{}", mode.folder_name, searched));
        return {};
    }
    if (liveview) {
        for (auto& match : matches) match = match.parent_path();
    }

    // Each time is read once. A match that vanished, or a link whose target is gone, is left out
    // rather than failing the whole search: one stale entry must not keep the viewer from starting.
    std::vector<std::pair<fs::file_time_type, fs::path>> timed;
    timed.reserve(matches.size());
    for (auto& match : matches) {
        std::error_code ec;
        auto mtime = fs::last_write_time(match, ec);
        if (ec) {
            logger().debug(format("Skipping {}: {}", match.string(), ec.message()));
            continue;
        }
        timed.emplace_back(mtime, std::move(match));
    }
    std::stable_sort(timed.begin(), timed.end(), [reverse](const auto& a, const auto& b) {
        return reverse ? a.first > b.first : a.first < b.first;
    });
    std::vector<fs::path> sorted;
    sorted.reserve(timed.size());
    for (auto& [mtime, path] : timed) sorted.push_back(std::move(path));
    return sorted;
}

}  // namespace korvex::log::commands
