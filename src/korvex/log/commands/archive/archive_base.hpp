#pragma once
// The contract of one results archive as the result model and the web service use it.
// `Archive` (archive.hpp) is the zip-backed implementation; tests use a directory-backed double.
//
// Ownership: an archive outlives every result it parsed (the catalogue never drops archives),
// so a parsed result and its section views hold a plain, non-owning `ArchiveBase*`. The archive
// holds its latest parsed result by `shared_ptr` in `results`; a handler that reads a result
// across a `co_await` keeps its own copy of that `shared_ptr`, since the next parse replaces it.
//
// Loop thread only. The file operations inherited from FileHandler are overridden here to await
// `extract_archive()` first, then do the directory work.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvex/log/commands/archive/kept_models.hpp"
#include "korvex/log/commands/archive/remade_dir.hpp"
#include "korvex/log/commands/files/file_handler.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/made_dir.hpp"

namespace korvex::log::commands {

// The viewer's temporary directories (extraction directories, an archive's own files) are named
// this prefix, the process id, ".", a unique part: a later run removes those of a killed one
// (remove_stale_extraction_dirs).
inline const std::string TEMP_DIR_PREFIX = "korvex.logviewer.";
// Makes a new temporary directory of that name below temp_directory(), private to the user
// (0700). OSError when it cannot be made.
std::filesystem::path make_private_temp_dir();
// Where temporary directories go: the first of TMPDIR, TMP, TEMP, TEMPDIR that is set and not
// empty (an empty one counts as unset), else /tmp; a relative one taken from the working
// directory and made absolute (abspath). One that does not exist raises
// FileNotFoundError, one that is no directory OSError, both naming the variable and its value
// ("TMPDIR=/x: no such directory").
std::filesystem::path temp_directory();
// temp_directory(), once a directory has been made there and removed again: one where it cannot
// raises OSError naming the variable, its value and the reason ("TMPDIR=/x: not writable
// (Read-only file system)"). For start-up, before the viewer says where it serves.
std::filesystem::path writable_temp_directory();

// The files (not folders) a listing (FileHandler::listdir) shows.
size_t files_of(const runtime::Value& listing);

// The archive no longer serves the run a model was read from (ArchiveBase::serves): what the model
// names is to be looked up again in the run served now.
class RunChanged : public runtime::RuntimeError {
public:
    using RuntimeError::RuntimeError;
    const char* kind() const noexcept override { return "RunChanged"; }
};

class ArchiveBase : public FileHandler {
public:
    // Removes the own directory.
    ~ArchiveBase() override;

    // Path of the archive's zip file, as given; never changed.
    std::filesystem::path file;
    // The latest parsed result; null before the first successful parse and after the kept model
    // was let go (drop_kept_model).
    std::shared_ptr<parser::BaseResultsParser> results;

    // Extracts the whole archive into `dir` once; later calls return at once. An error leaves
    // the archive unextracted so that the next call tries again.
    virtual runtime::aio::Task<void> extract_archive() = 0;
    // Ends the archive's use: stops an extraction in flight and removes what the archive owns
    // on disk. Nothing to do by default.
    virtual runtime::aio::Task<void> aexit() { co_return; }

    // Parses the archive (stored result document, else the reader registry in order), stores
    // the result in `results` and returns it. `options` are passed to every reader built.
    // Raises RuntimeError "Result {} could not be parsed" when no reader succeeds.
    virtual runtime::aio::Task<std::shared_ptr<parser::BaseResultsParser>> parse_archive(
        bool result_store, parser::ParserOptions options) = 0;
    // The viewer's call, with default options. Not a coroutine and not a default argument: GCC 12
    // destroys an aggregate temporary built inside a co_await expression twice, so the options
    // object is made here, outside the caller's co_await.
    runtime::aio::Task<std::shared_ptr<parser::BaseResultsParser>> parse_archive(bool result_store = false) {
        return parse_archive(result_store, parser::ParserOptions{});
    }

    // The viewer's own files about this archive (the xUnit reader's output log), kept apart from
    // `dir` so that no member of the archive can take their names and no listing of it shows
    // them: a private temporary directory, made on the first call (OSError when it cannot be),
    // removed with the archive and by `remove_own_dir`. Loop thread (or the one thread of a test).
    const std::filesystem::path& own_dir();
    // The directory a section's log file (as a section view joins it) must lie in: the own
    // directory for a file directly in it, `dir` for any other.
    const std::filesystem::path& log_base(std::string_view logfile) const;

    // The one way to a file of the archive once it is extracted: `path` (a name relative to `dir`,
    // or a path through `dir` or the own directory, or through their real paths) as a name below
    // the directory the archive made, held for the read (runtime::fs::FileAt), so that nothing
    // put at their paths is read and no link leads out (opening such a name fails). With `base`
    // (`dir` or the own directory) only a file below that one. Nothing when it lies elsewhere,
    // names the directory's own mark (runtime::fs::kDirMarkName), the archive has no directory,
    // or what is at its path is no longer the one made. Loop thread; a stat and an fstat, or an
    // open (and a read of the mark, or its writing again) when the directory is not held at the
    // time; none in the turn of the archive's look (hold_made).
    std::optional<runtime::fs::FileAt> file_at(std::string_view path, const std::filesystem::path* base = nullptr) const;
    // file_at(path, base) for the readers of a section's log and commands, once the archive is
    // extracted, and nothing too when the name leads out through a link (found on a worker); for
    // an archive that holds no directory, `path` when it lands inside `base`. A missing file
    // inside is found: opening it fails.
    runtime::aio::Task<std::optional<runtime::fs::FileAt>> file_inside(std::filesystem::path base, std::string path);

    // Brings back what an outside clean-up (a tmpfiles rule, a user's find -delete, an rm -rf that
    // met an extraction) removed from the extraction, when `path` (as a read takes it: a name below
    // `dir` or a path through it; `base` is `dir` or empty) is a file the archive holds that is
    // missing there: every member missing from `dir` is extracted again. Whether the file is there
    // now (or was written again), so that the read that missed it may try once more. Never raises
    // but for cancellation: when the members cannot be extracted (the zip file is gone), the read
    // answers as it did. None by default (no zip behind the directory).
    virtual runtime::aio::Task<bool> restore_missing(std::filesystem::path base, std::string path) {
        (void)base, (void)path;
        co_return false;
    }
    // The directories a clean-up removed made again, and the archive extracted into them again,
    // looking now whatever this turn of the loop saw. Whether a directory was made again (a read
    // through the one removed is to be done again). Never raises but for cancellation. None by
    // default.
    virtual runtime::aio::Task<bool> restore_missing_dirs() { co_return false; }
    // How often a read that lost its file or directory is done again before the loss is its
    // answer: a clean-up may pass between a file brought back and its opening, but one that keeps
    // removing it must not keep a request going for ever.
    static constexpr int kReadRedos = 3;
    // The one way a read of a file of the archive goes: runs `read`; when it fails because its file
    // or a directory on its way is missing (FileNotFoundError: a clean-up removed it before or
    // while it was read), has restore_missing(base, path) bring it back and, once it is there,
    // runs `read` again, kReadRedos times at most; otherwise the read's failure stands.
    template <class T>
    runtime::aio::Task<T> restoring(std::filesystem::path base, std::string path,
                                    std::function<runtime::aio::Task<T>()> read);

    // Whether the archive still serves the run `model` was read from: false once it has read
    // another zip file at its path (a new run copied over the old one), and while it does not yet
    // know which run a directory it made anew holds. Always true by default.
    virtual bool serves(const parser::BaseResultsParser& model) const {
        (void)model;
        return true;
    }
    // `read` of what `model` names (a section's log window, its commands), answered from the run
    // `model` was read from and no other: RunChanged, whatever the read gave, when the archive does
    // not serve that run as the read begins or once it ends. A read that another run's restore
    // overtook (the file it lost brought back from that run) reads that run's bytes at this run's
    // places.
    template <class T>
    runtime::aio::Task<T> of_run(std::shared_ptr<const parser::BaseResultsParser> model,
                                 std::function<runtime::aio::Task<T>()> read);

    // A file of the archive opened to read, for an answer sent from the descriptor itself.
    struct OpenedFile {
        runtime::fs::FileAt file;
        runtime::fs::UniqueFd fd;
    };
    // `path` below `base` (as file_at takes them), once the archive is extracted, opened on a
    // worker (FileAt::open_read) through the directory held: nothing when it lies elsewhere or
    // leads out through a link. A file a clean-up removed, before or after it was brought back,
    // is brought back and opened again (restoring). Raises as open_read: FileNotFoundError when
    // it is missing still, NotRegularFileError, OSError.
    runtime::aio::Task<std::optional<OpenedFile>> open_inside(std::filesystem::path base, std::string path);

    // The same for a listing of the whole extraction, of the directory `listed`, that shows
    // `files_listed` files: when that is fewer than the archive holds, the members missing are
    // extracted again. Whether the listing is to be made again: a member was, or the extraction
    // directory is no longer the one listed.
    virtual runtime::aio::Task<bool> restore_missing_files(size_t files_listed,
                                                          std::shared_ptr<const HeldDir> listed) {
        (void)files_listed, (void)listed;
        co_return false;
    }

    // Whether `model` is a parse result this archive keeps unchanged while its files stay the same
    // (so what is written from it may be kept as long). None by default.
    virtual bool keeps_model(const std::shared_ptr<parser::BaseResultsParser>& model) const {
        (void)model;
        return false;
    }
    // The estimated memory of the model kept that way; 0 when none is kept. A subclass that keeps
    // models calls kept_model_changed() whenever this changes.
    virtual uint64_t kept_model_bytes() const { return 0; }
    // Lets the kept model go (and `results` when it is that model), so that its memory is freed
    // and the next parse reads the files again. False, keeping it, while a request still holds
    // the model.
    virtual bool drop_kept_model() { return true; }

    runtime::aio::Task<runtime::Value> listdir(std::string folder = "", int _depth = 0,
                                               runtime::Value _parent_id = 0) override;
    runtime::aio::Task<runtime::Value> read_file(std::string filename, bool read_lines = false) override;
    runtime::aio::Task<runtime::Value> read_bytes(std::string logfile, int64_t log_start = 0,
                                                  int64_t log_size = -1, int64_t offset = 0,
                                                  int64_t limit = 0) override;
    runtime::aio::Task<runtime::Value> read_lines(std::string logfile,
                                                  std::optional<int64_t> offset = std::nullopt,
                                                  std::optional<int64_t> limit = std::nullopt,
                                                  int64_t log_start = 0, int64_t log_size = -1) override;

    runtime::aio::Task<std::optional<runtime::Value>> read_bytes_inside(std::filesystem::path base, std::string logfile,
                                                                        int64_t log_start, int64_t log_size,
                                                                        int64_t offset, int64_t limit) override;
    runtime::aio::Task<std::optional<runtime::Value>> read_lines_inside(std::filesystem::path base, std::string logfile,
                                                                        std::optional<int64_t> offset,
                                                                        std::optional<int64_t> limit,
                                                                        int64_t log_start, int64_t log_size) override;
    runtime::aio::Task<std::optional<runtime::Value>> first_error_inside(std::filesystem::path base, std::string logfile,
                                                                         int64_t log_start, int64_t log_size) override;

protected:
    ArchiveBase() = default;
    // The reads and listings of the archive's files go through the directories it holds (file_at).
    FileLocator locate(std::filesystem::path base, std::string path) const override;
    std::shared_ptr<const HeldDir> listing_dir() const override { return held_dir(); }

    // The extraction directory `dir` as made; held again (MadeDir::hold) for each use, so that an
    // archive not in use holds no descriptor. None when the archive has none (it was ended, or it
    // reads a given directory).
    std::optional<runtime::fs::MadeDir> made_dir_;
    // made_dir_ held (hold_made); null when there is none, or what is at `dir` is no longer it.
    std::shared_ptr<const HeldDir> held_dir() const { return made_dir_ ? hold_made(*made_dir_) : nullptr; }
    // `made` held: with a look at its path (MadeDir::hold), or, in the loop turn whose look found
    // the archive's directories still the ones made (dirs_turn_), as that look found it.
    std::shared_ptr<const HeldDir> hold_made(const runtime::fs::MadeDir& made) const;
    // The loop turn of the last look that found the archive's directories still the ones made (or
    // made them again); 0 for none. What it found serves every use in that turn, as if all had
    // been answered at once.
    uint64_t dirs_turn_ = 0;

    // Tells the KeptModels that counts this archive's model what kept_model_bytes() is now: the one
    // counting it, else the one it was enrolled in (KeptModels::enrol), for which this is a use.
    void kept_model_changed();

    void remove_own_dir();
    // Whether a read of `path` below `base` (as restore_missing takes them) reads the own directory.
    bool in_own_dir(const std::filesystem::path& base, std::string_view path) const;
    // Whether the own directory was made and is no longer the directory made (a clean-up removed
    // it). One stat and fstat, or an open and a read; OSError when that cannot be
    // told (MadeDir::at_path).
    bool own_dir_removed() const { return own_made_ && !own_made_->at_path(); }
    // Makes the own directory again (remake_private_dir) and returns the path it had. What was
    // written in it is gone. OSError when it cannot be made.
    std::filesystem::path remake_own_dir();

private:
    // The directory a read of `path` (with `base`, as file_at takes them) goes through, held: the
    // own directory for a file directly in it, else `dir`. Null when the archive has none, and when
    // what is at its path is no longer it (then `lost`).
    struct ReadDir {
        std::shared_ptr<const HeldDir> held;
        bool own = false;
        bool lost = false;
    };
    ReadDir read_dir(std::string_view path, const std::filesystem::path* base) const;
    // file_at(path, base) through `read`.
    static std::optional<runtime::fs::FileAt> file_in(const ReadDir& read, std::string_view path,
                                                      const std::filesystem::path* base, const std::filesystem::path& dir);
    // The directory a listing walks (listing_dir); FileNotFoundError when the archive made one and
    // what is at its path is no longer it.
    std::shared_ptr<const HeldDir> listed_dir() const;
    // open_inside's read, once.
    runtime::aio::Task<std::optional<OpenedFile>> open_found(std::filesystem::path base, std::string path);
    [[noreturn]] void raise_run_changed() const;

    std::filesystem::path own_dir_;  // empty until made
    std::optional<runtime::fs::MadeDir> own_made_;
    friend class KeptModels;
    KeptPlace kept_place_;
};

template <class T>
runtime::aio::Task<T> ArchiveBase::restoring(std::filesystem::path base, std::string path,
                                             std::function<runtime::aio::Task<T>()> read) {
    for (int redo = 0;; ++redo) {
        std::exception_ptr missing;
        try {
            co_return co_await read();
        } catch (const runtime::FileNotFoundError&) {
            missing = std::current_exception();
        }
        if (redo == kReadRedos) std::rethrow_exception(missing);
        const bool back = co_await restore_missing(base, path);
        if (!back) std::rethrow_exception(missing);
    }
}

template <class T>
runtime::aio::Task<T> ArchiveBase::of_run(std::shared_ptr<const parser::BaseResultsParser> model,
                                          std::function<runtime::aio::Task<T>()> read) {
    if (!serves(*model)) raise_run_changed();
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        T read_value = co_await read();
        value.emplace(std::move(read_value));
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (!serves(*model)) raise_run_changed();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}

}  // namespace korvex::log::commands
