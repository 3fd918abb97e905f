#pragma once
// File access over one directory: a flat listing of the tree below it, a whole-file read of a
// text file, and paged reads of a file by bytes or by lines inside a window.
//
// A window is (`log_start`, `log_size`) in bytes; a `log_size` of 0 or less runs to the end of
// the file. Every read opens and closes its file within the one call and keeps no state, so any
// number of calls may run at once. Files are strict UTF-8; a multi-byte character cut by a page
// edge is not an error (the cut bytes are left out of that page). Bytes are the unit of every
// position, size and amount.
//
// Call on the event loop. The blocking file work runs on `runtime::aio::offload`; the listing
// runs on the loop thread. Errors propagate: FileNotFoundError/OSError from the file system,
// DecodeError for invalid UTF-8, TypeError for a line page given only one of offset/limit,
// ValueError for a `listdir`/`read_file` name that leads outside `dir`.
//
// The four operations are virtual so that an archive can extract first and a run directory can
// reuse them; `read_file`'s read goes through the virtual call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/log/commands/files/inside_files.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/fs/held_dir.hpp"
#include "runtime/value/value.hpp"

namespace korvex::log::commands {

// Entries whose path matches one of these (from the right, component by component, "*" any run)
// are left out of a listing, with everything below them.
extern const std::vector<std::string> IGNORE_FILES;

// Files being written carry this name prefix until they are complete (extracted members, the
// parse cache); listings never show them, and they take no place in the ids beside them.
inline constexpr std::string_view kPartialFilePrefix = ".korvex-part.";
// Directories deeper than this below the listed folder are shown but not opened.
inline constexpr int kMaxListDepth = 64;

class FileHandler {
public:
    explicit FileHandler(std::filesystem::path _dir);
    // Closes the files it kept open.
    virtual ~FileHandler();

    // The directory served; no test is made on it.
    std::filesystem::path dir;

    // The whole tree under `dir` / `folder` (but the viewer's own files, see `own_files_`), flat,
    // pre-order: a list of maps with
    // `file_name`, `file_size`, `is_dir`, `id` ("depth-index"), `parent_id` (integer 0 at the
    // top, else the parent's id) and `item_path` (relative to `dir`, "/"-joined). One walk over
    // the tree (kMaxListDepth levels at most); entries that vanish while it runs are left out.
    virtual runtime::aio::Task<runtime::Value> listdir(std::string folder = "", int _depth = 0,
                                                       runtime::Value _parent_id = 0);

    // {file_name, file_content, content_type} for a text file (guessed from the name, none
    // counts as "text/plain"), else {filename, file_content: "Could not read file."} without
    // touching the file. `read_lines` changes nothing.
    virtual runtime::aio::Task<runtime::Value> read_file(std::string filename, bool read_lines = false);

    // Byte page {count, file_content} of `logfile` (used as given; `dir` plays no part).
    // `count` is the window's size; `offset`/`limit` 0/0 is the whole window. Pages and lines are
    // bounded in size (kMaxPageBytes, kMaxLineBytes in file_window.hpp).
    virtual runtime::aio::Task<runtime::Value> read_bytes(std::string logfile, int64_t log_start = 0,
                                                          int64_t log_size = -1, int64_t offset = 0,
                                                          int64_t limit = 0);

    // Line page {count, file_content}: the window's whole lines (the line that takes the total
    // past `log_size` included; line feeds kept, CR is an ordinary byte); `count` is the number
    // of lines of the window; the page holds lines [offset, offset + limit), or all of them when
    // both are absent. Only the page is kept in memory.
    virtual runtime::aio::Task<runtime::Value> read_lines(std::string logfile,
                                                          std::optional<int64_t> offset = std::nullopt,
                                                          std::optional<int64_t> limit = std::nullopt,
                                                          int64_t log_start = 0, int64_t log_size = -1);

    // read_bytes and read_lines of a name given from outside: the page when `logfile` lands
    // inside `base` (lands_inside in path_inside.hpp), nothing (and no read) when it leads out.
    // The check and the read run in one worker job. A byte page of a file already found inside
    // and unchanged since (InsideFiles) is read on the loop when its bytes are in memory, with no
    // worker job. Errors as read_bytes and read_lines.
    virtual runtime::aio::Task<std::optional<runtime::Value>> read_bytes_inside(
        std::filesystem::path base, std::string logfile, int64_t log_start, int64_t log_size, int64_t offset,
        int64_t limit);
    virtual runtime::aio::Task<std::optional<runtime::Value>> read_lines_inside(
        std::filesystem::path base, std::string logfile, std::optional<int64_t> offset,
        std::optional<int64_t> limit, int64_t log_start, int64_t log_size);
    // The first line of the window that a log page marks as an error (error_lines.hpp), when
    // `logfile` lands inside `base`: {line, offset} (its index among the window's lines and its
    // byte offset in the window), both null when no line is marked; nothing (and no read) when
    // it leads out. The check and the scan run in one worker job. Errors as read_lines.
    virtual runtime::aio::Task<std::optional<runtime::Value>> first_error_inside(std::filesystem::path base,
                                                                                 std::string logfile,
                                                                                 int64_t log_start,
                                                                                 int64_t log_size);
    // The byte page read_bytes_inside gives, when `logfile` is a file an earlier read found
    // inside `base`, it stands unchanged (InsideFiles) and its bytes are in memory: read at once,
    // without a suspension. Nothing otherwise (read_bytes_inside then answers). Errors as
    // read_bytes.
    std::optional<runtime::Value> read_kept_bytes(const std::string& base, const std::string& logfile,
                                                  int64_t log_start, int64_t log_size, int64_t offset, int64_t limit);

protected:
    // For derived classes that set `dir` themselves.
    FileHandler() = default;

    // Where every read above finds its file: a job for a worker that gives the file `path` names,
    // or nothing when a `base` is given and the file lies outside it (a read of a name given from
    // outside); `base` empty for the reads of a name used as given. This handler takes the path
    // itself, once it lands inside `base` (lands_inside). A handler that holds its directory open
    // gives the file below it instead.
    using FileLocator = std::function<std::optional<runtime::fs::FileAt>()>;
    virtual FileLocator locate(std::filesystem::path base, std::string path) const;
    // The directory a listing walks, when the handler holds it open; null to walk `dir` by its path.
    virtual std::shared_ptr<const runtime::fs::HeldDir> listing_dir() const { return nullptr; }
    // listdir of the directory `held` (listing_dir()'s, taken by the caller); of `dir` by its path
    // when null.
    runtime::aio::Task<runtime::Value> list_held(std::shared_ptr<const runtime::fs::HeldDir> held, std::string folder,
                                                 int _depth, runtime::Value _parent_id);
    // Closes the files kept open for later pages. A file system that keeps the files of a removed
    // name while they are open (NFS, FUSE) renames them instead, and their directory cannot be
    // removed until they are closed.
    void close_kept_files() {
        if (auto* kept = InsideFiles::of_this_thread()) kept->forget(kept_owner_);
    }

    // Names of the viewer's own files directly in `dir` (an archive's busy flags): `listdir`
    // never shows them, and they take no place in the ids of the entries beside them.
    std::vector<std::string> own_files_;

private:
    // read_lines of the file `find` gives (never nothing).
    runtime::aio::Task<runtime::Value> read_lines_of(FileLocator find, std::optional<int64_t> offset,
                                                     std::optional<int64_t> limit, int64_t log_start, int64_t log_size);
    // Its files among those kept open (InsideFiles, one bounded set for every handler).
    uint64_t kept_owner_ = InsideFiles::new_owner();
};

}  // namespace korvex::log::commands
