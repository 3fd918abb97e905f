#pragma once
// The archive search over the archive roots, and the catalogue that numbers results archives.
//
// `ArchiveCatalog` belongs to one web application and is used only from the event loop's thread:
// it takes no lock. It owns its archives by id and never drops one, so an archive (and the
// extraction directory it owns) lives until the catalogue does. Ids are "LOG" and the counter,
// zero-padded to seven digits, never reused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvex/log/commands/archive/kept_models.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands {

class ArchiveBase;
namespace parser {
class BaseResultsParser;
}

// The stored archives ("**/*.zip"), or with `liveview` the run directories of running jobs
// (directories holding a "reporter.sock"), below the shared root (VENV_PATH/users/<login>/...;
// none where VENV_PATH is empty), the user root (~/.korvex/...) and the directory configured
// under the `runvane` section; ordered by modification time, newest first when `reverse`.
// Blocking: call it before the loop serves, or off the loop. A root that cannot be tested (access
// denied above it) or a login name that cannot be found raises OSError; a match that vanishes
// while searching is left out. Once a stop signal is pending (runtime::process::stop_pending) the
// search ends with what it found.
std::vector<std::filesystem::path> find_all_archives(bool liveview = false, bool reverse = true);

// The three roots of one search mode; `conf_archive` is empty when none is configured.
struct ArchiveRoots {
    std::filesystem::path shared_archive;  // VENV_PATH/users/<login>/<folder>; empty without VENV_PATH
    std::filesystem::path user_archive;    // USER_ARCHIVES_DIRECTORY/<folder>
    std::filesystem::path conf_archive;    // runvane: runinfo.archive or runinfo.directory, as configured
    std::string conf_key;                  // that key: "runinfo.archive" or "runinfo.directory"
};
ArchiveRoots archive_roots(bool liveview);
// The directory configured under `runvane` for the mode (runinfo.archive, or runinfo.directory),
// as written; nothing when none is. A `runvane` that is no mapping, or a value that is no text,
// raises ValueError naming the configuration file.
std::optional<std::string> configured_root(bool liveview);
// The search over given roots (find_all_archives is this over archive_roots(liveview)).
std::vector<std::filesystem::path> find_all_archives(const ArchiveRoots& roots, bool liveview, bool reverse);

// "LOG0000001" for 1; wider counters are written in full.
std::string format_result_id(int64_t counter);

class ArchiveCatalog {
public:
    using ArchivePtr = std::shared_ptr<ArchiveBase>;
    using ResultPtr = std::shared_ptr<parser::BaseResultsParser>;
    // Builds the archive object for a path (with its own empty extraction directory); it must
    // not open the zip file. Tests substitute doubles here.
    using ArchiveFactory = std::function<ArchivePtr(const std::filesystem::path&)>;

    // Registers every archive that the search finds, oldest first, as a real `Archive`.
    ArchiveCatalog();
    // The same with another archive factory; `index` false starts empty.
    explicit ArchiveCatalog(ArchiveFactory make_archive, bool index = true);

    ArchiveCatalog(const ArchiveCatalog&) = delete;
    ArchiveCatalog& operator=(const ArchiveCatalog&) = delete;

    // Registers every path of the archive search not known yet, oldest first; stops early once a
    // stop signal is pending (runtime::process::stop_pending).
    void index_archives();
    // The id of `archive`, registering it first when the path (compared as given, not resolved)
    // is new. A failure to build the archive registers nothing and raises.
    std::string add_archive(const std::filesystem::path& archive);

    runtime::aio::Task<bool> archive_exists(std::string archive_uuid) const;
    // An unknown id raises KeyError carrying the id.
    runtime::aio::Task<ArchivePtr> get_archive(std::string archive_uuid) const;
    // Parses the archive again (the archive may answer with the model it keeps) and returns what
    // the parse left in it. Parse failures reach the caller.
    runtime::aio::Task<ResultPtr> get_results(std::string archive_uuid) const;
    // The catalogue page {count, results}: the window [offset, offset+limit) of the archives,
    // most recently registered first, each parsed again (a few at a time), as a completed entry
    // (overview + result_id + status) or, when the archive holds no result (every parse of it
    // failed, for whatever cause), an errored one. `filters` is accepted and ignored.
    // A negative offset or offset+limit raises ValueError.
    runtime::aio::Task<runtime::Value> get_archives(runtime::Value filters = {}, int64_t offset = 0,
                                                    int64_t limit = 10);

    // Registration order (increasing ids).
    const std::vector<std::pair<std::string, ArchivePtr>>& archive_index() const noexcept { return archive_index_; }
    const std::map<std::filesystem::path, std::string>& rev_archive_lookup() const noexcept { return rev_archive_lookup_; }
    int64_t cur_index() const noexcept { return cur_index_; }
    // The bound on the models the archives keep between parses; every parse here counts as a use.
    KeptModels& kept_models() const noexcept { return kept_models_; }

private:
    const ArchivePtr* find(const std::string& archive_uuid) const;

    ArchiveFactory make_archive_;
    std::vector<std::pair<std::string, ArchivePtr>> archive_index_;
    std::unordered_map<std::string, size_t> position_;
    std::map<std::filesystem::path, std::string> rev_archive_lookup_;
    int64_t cur_index_ = 1;
    mutable KeptModels kept_models_;
};

}  // namespace korvex::log::commands
