#pragma once
// One results archive (`Archive`: extraction, reader choice, parse cache) and the run directory
// of a running job (`RunInfoFileHandler`: reporter socket, tail start, tail stream).
//
// Loop thread only; no locks. Zip work runs on `runtime::aio::offload`. Overlapping extractions
// of one archive join the one in flight, and so do overlapping default parses, so a request
// that arrives during the first extraction waits for it and never sees a half-written file
// (members are written under a temporary name and renamed when complete).
//
// Errors: FileNotFoundError for a missing zip file (ZipFileChanged for another one than the one
// extracted), runtime::zip::BadZipFile for a damaged one or one over the extraction limits,
// OSError for the file system, RuntimeError "Result {} could not be parsed" when no reader
// succeeds.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/archive/member_names.hpp"
#include "korvex/log/commands/archive/remade_dir.hpp"
#include "korvex/log/commands/files/file_handler.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/fs/file_stamp.hpp"
#include "runtime/process/process.hpp"
#include "runtime/value/value.hpp"
#include "runtime/zip/zip.hpp"

namespace korvex::log::commands {

class FlagFile;

// The busy flags in the extraction directory (archive_flag.hpp): the viewer's own files, never
// listed among the archive's.
inline const std::string ARCHIVE_FILE = ".archives";
inline const std::string PARSING_FLAG = ".parsing";

// Removes the viewer's temporary directories below `temp_root` (make_private_temp_dir) that
// belong to this user and name a process that no longer runs (left by a viewer that was killed);
// others stay.
void remove_stale_extraction_dirs(const std::filesystem::path& temp_root = temp_directory());

// Another zip file than the one extracted is at the archive's path: to a read of the extraction,
// a file that is gone.
class ZipFileChanged : public runtime::FileNotFoundError {
public:
    using runtime::FileNotFoundError::FileNotFoundError;
};

class Archive : public ArchiveBase {
public:
    // Makes the extraction directory: `unzip_dir` / the zip file's stem (created when missing,
    // reused as it is), or else a new private temporary directory owned by the archive. Does not
    // open the zip file. Raises OSError when the directory cannot be made.
    explicit Archive(std::filesystem::path archive, std::optional<std::filesystem::path> unzip_dir = std::nullopt);
    // Removes a temporary extraction directory that is still there.
    ~Archive() override;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    runtime::Value health = runtime::Value::new_map();
    // The registry file name of the reader in use, or "BaseResultsParser" for the stored document.
    std::string _result_parser;
    bool _uncompressed = false;
    // The temporary extraction directory, when the archive owns one.
    std::optional<std::filesystem::path> _tmpdir;
    // Zip-bomb limits of the whole-archive and member extractions.
    runtime::zip::ExtractLimits limits;
    // The reader registry walked by `parse_archive`; null means `parser::FILE2PARSER()`.
    const std::vector<parser::ParserEntry>* registry = nullptr;

    // Extracts the whole zip file into `dir` once, under the flag file ".archives" (not touched
    // once extracted). A zip file found damaged (BadZipFile) is not extracted again while it
    // stays the same file (device, inode, size, modification time): later calls raise the same
    // error at once, where a retry would rewrite what a hostile archive inflates to on every
    // request. Other failures (a missing file, a full disk) are tried again on the next call.
    // A directory removed meanwhile is made again first (restore_removed_dirs) and extracted
    // into again, from the zip file at the path then, also when the removal overtakes an
    // extraction under way. Another zip file than the one a part was extracted from is taken
    // anew (take_anew). The worker writes only into the directory made, through a descriptor of
    // that very directory (MadeDir), so whatever was put at its path since is left alone. After
    // kDirTries extractions that a removal undid, the call raises OSError.
    runtime::aio::Task<void> extract_archive() override;
    // Health file, then the stored result document when usable, else the reader walk (only the
    // results member is extracted), under the flag file ".parsing". A default parse keeps its
    // model while the zip file, the stored result document and the health file stay the same
    // files (device, inode, size, modification time): a later default parse then costs three
    // stat() calls and answers with that very model, as a fresh parse would.
    // The fallback reader's job meta ends with what was not read, so a page can say why the job
    // is empty: `results_file`, the name of a results file that was found but no reader could
    // read (the first in the registry's order), or null when none was found; `results_file_error`,
    // that reader's reason (the text the warning logs), or null.
    // A zip file changed at its path leaves a whole extraction as it is; one made in part is
    // taken anew (take_anew) before it is read, and so is one whose results file is gone.
    // A directory removed meanwhile is made again first, and the kept model is not used then; a
    // parse that such a removal overtakes is done again for the requests that joined it, at most
    // kDirTries times in all (then OSError). Every parse, a first one or one done again, reads and
    // writes its files through the extraction directory made and held (readers open them at
    // BaseResultsParser::archive_file), never through whatever is at its path.
    using ArchiveBase::parse_archive;
    runtime::aio::Task<std::shared_ptr<parser::BaseResultsParser>> parse_archive(
        bool result_store, parser::ParserOptions options) override;

    // A file the archive holds that is missing where it was extracted (an outside clean-up removed
    // it) is extracted again, with every other member missing, on a worker; overlapping calls for
    // one name join. Whether it is a file of the archive is looked up among the member names kept
    // (member_names), so a name the archive lacks costs no look into the zip file. A file of the
    // own directory that the last parse wrote (the xUnit reader's output log) is written again by
    // a parse of the results file. Only the zip file first read (zip_identity_), or a file of the
    // same content, is read: with another run's zip file at its path, nothing comes back. An
    // extraction directory removed on the read's way is made again and extracted again, whole
    // (restore_missing_dirs). A failure is told once per cause.
    runtime::aio::Task<bool> restore_missing(std::filesystem::path base, std::string path) override;
    // The look of restore_removed_dirs taken now, then extract_archive: a directory a clean-up
    // removed since this turn's look is made again and extracted again.
    runtime::aio::Task<bool> restore_missing_dirs() override;
    // A listing that shows fewer files than the zip holds (or than the last listing found
    // complete) has the members missing extracted again.
    runtime::aio::Task<bool> restore_missing_files(size_t files_listed, std::shared_ptr<const HeldDir> listed) override;

    // The names of the files the zip file holds, as extraction writes them: those kept (made at the
    // extraction or the parse's first look), else read from the zip file once, the requests that
    // ask meanwhile joining that read. Kept apart from the model, outside its budget, for as long
    // as the archive reads the same zip file. Errors as opening the zip file raises them (open_zip).
    runtime::aio::Task<std::shared_ptr<const MemberNames>> member_names();

    // The run of the zip file the archive extracts from now, a file of the same content being the
    // same run, once it is known (run_read_from).
    bool serves(const parser::BaseResultsParser& model) const override {
        return run_known() && model.archive_run == run_;
    }

    bool keeps_model(const std::shared_ptr<parser::BaseResultsParser>& model) const override {
        return model && model == kept_model_;
    }
    uint64_t kept_model_bytes() const override { return kept_model_ ? kept_bytes_ : 0; }
    bool drop_kept_model() override;

    // The JSON value of `cached_result_file`; null when it is missing, unreadable or not JSON.
    // OSError when it cannot be opened for want of a resource (runtime::is_resource_failure).
    runtime::aio::Task<runtime::Value> _read_parsed_result(runtime::fs::FileAt cached_result_file);
    // Writes `parsed_result` as JSON (values JSON cannot hold as their text form), whole or not at
    // all, as `name` in the directory `dir`.
    runtime::aio::Task<void> _write_parsed_result(std::shared_ptr<const HeldDir> dir, std::string name,
                                                  runtime::Value parsed_result);

    // The scoped use: `aenter` extracts and parses and returns the archive; `aexit` stops an
    // extraction in flight (waiting up to a few seconds for its worker to end), then removes a
    // temporary extraction directory (then `dir` is empty and `results` null) and the own
    // directory. Nothing is made again after it.
    runtime::aio::Task<Archive*> aenter();
    runtime::aio::Task<void> aexit() override;

    // How often one operation does its work again because a directory was removed under it,
    // before it gives up: a clean-up that keeps removing the directory must not keep a request
    // going for ever.
    static constexpr int kDirTries = 5;

private:
    // The extraction directory made and held. ValueError when there is none (after aexit), OSError
    // when what is at `dir` is no longer it. Loop thread; one stat and fstat, none in the turn of
    // the archive's look (hold_made).
    std::shared_ptr<const HeldDir> hold_dir() const;
    // made_dir_ held (MadeDir::hold); null when what is at `dir` is no longer it or cannot be told.
    std::shared_ptr<const HeldDir> held_or_none() const;
    // Whether what is at `dir` is still the extraction directory made. One stat and fstat.
    bool dir_is_made() const;
    // The busy flag `name` made in `flag`, in the extraction directory made: one that a clean-up
    // removed since this turn's look (the flag cannot be made in it) is made again first,
    // kDirTries times at most. Errors as hold_dir and FlagFile's.
    void raise_flag(std::optional<FlagFile>& flag, const std::string& name);
    // Raises, after telling the console once, when an operation has done its work `tries` times
    // and a removal undid each of them.
    void stop_after_tries(int tries);
    bool told_given_up_ = false;
    // Once per turn of the loop, for every operation that needs the archive's files: when the
    // extraction directory or the own directory is no longer the directory made (a clean-up of
    // the temporary directory removed it), makes it again (a private one at its path only where
    // that is safe, else anew, and `_tmpdir` follows; a named one as the constructor does), says
    // so once on the console, and forgets what was extracted and the kept model, so that this
    // operation extracts and parses again. Nothing after aexit. OSError when a directory cannot
    // be made again (told once on the console).
    void restore_removed_dirs();
    // After a failure of work begun at `generation`: whether a directory was found removed (and
    // was made again) since, looking now; then the work is to be done again, not reported.
    bool redo_after_removal(uint64_t generation);
    void remake_extraction_dir();
    // A directory was made again: the kept model is let go, and work begun before (a parse, an
    // extraction) counts for nothing (dirs_generation_).
    void forget_work_on_removed_dirs();
    // Lets the kept model go, whoever holds it, so that the next default parse reads the files.
    void forget_kept_model();
    void tell_removed_dirs(const std::vector<std::string>& removed, bool extracting);
    // Counts the times a directory was made again: work begun before it changed may have written
    // into, or point into, a directory that is gone.
    uint64_t dirs_generation_ = 0;
    bool told_remake_failure_ = false;

    runtime::aio::Task<void> extract_all_once();
    runtime::aio::Task<std::shared_ptr<parser::BaseResultsParser>> parse_once(bool result_store,
                                                                              parser::ParserOptions options);
    // A default parse and, when it is to be kept, the estimated memory of its result.
    struct MeasuredModel {
        std::shared_ptr<parser::BaseResultsParser> parsed;
        uint64_t bytes = 0;
        uint64_t dirs_generation = 0;  // when the parse began
        // The parse's failure, handed to every request that joined it unless a directory was
        // made again since it began (then they parse again).
        std::exception_ptr failure;
    };
    runtime::aio::Task<MeasuredModel> parse_and_measure(bool measure);

    runtime::aio::Task<std::shared_ptr<parser::BaseResultsParser>> stored_result(runtime::fs::FileAt cache_path);
    runtime::aio::Task<std::shared_ptr<parser::BaseResultsParser>> walk_registry(const parser::ParserOptions& options,
                                                                                 std::shared_ptr<const HeldDir> held);
    // Extracts the results file `name` (a file of the archive, as the names kept say) alone into
    // `held`; false when the zip file holds no such file.
    runtime::aio::Task<bool> extract_member(std::string name, std::shared_ptr<const HeldDir> held);
    // A results file that was there and its reader's reason for not reading it.
    struct UnreadResultsFile {
        std::string name, reason;
    };
    // The reader's parse result, or null after logging its failure; the first results file that
    // fails this way goes to `unread` (the walk's own, so overlapping walks never mix theirs).
    // With `gone`, a failure while the results file went missing is no failure of the reader: it
    // sets *gone and logs nothing.
    runtime::aio::Task<std::shared_ptr<parser::BaseResultsParser>> try_reader(
        const parser::ParserEntry& entry, const parser::ParserOptions& options,
        std::optional<UnreadResultsFile>& unread, std::shared_ptr<const HeldDir> held, bool* gone = nullptr);
    // try_reader of a results file the archive holds, extracted first when it is not in `held`,
    // and again when it goes while it is read (kDirTries times at most, then FileNotFoundError).
    runtime::aio::Task<std::shared_ptr<parser::BaseResultsParser>> read_results_file(
        const parser::ParserEntry& entry, const parser::ParserOptions& options,
        std::optional<UnreadResultsFile>& unread, std::shared_ptr<const HeldDir> held);
    // Adds `results_file` and `results_file_error` to the fallback reader's job meta.
    static void tell_what_was_read(parser::BaseResultsParser& parsed, const std::optional<UnreadResultsFile>& unread);

    // The zip file as stat() sees it, to tell a changed file from the one that failed.
    using FileStamp = runtime::fs::FileStamp;
    runtime::aio::Task<void> extract_all();

    // What a default parse read, as stat() saw it before the parse began.
    struct ParseInputs {
        FileStamp zip, stored, health;
        bool operator==(const ParseInputs&) const = default;
    };
    // The inputs as stat() sees them; one look per turn of the loop serves all of its requests.
    ParseInputs parse_inputs();
    ParseInputs seen_inputs_;
    uint64_t seen_turn_ = 0;
    std::string stored_path_, health_path_;  // of `dir`, when it was `stored_dir_`
    std::filesystem::path stored_dir_;
    std::shared_ptr<parser::BaseResultsParser> kept_model_;
    ParseInputs kept_inputs_;
    uint64_t kept_bytes_ = 0;  // estimated_bytes of the kept model's results, plus its held_bytes

    // Set by aexit: extractions in flight end at their next chunk.
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    int extractions_running_ = 0;
    runtime::aio::Task<void> offload_extraction(std::function<void(const runtime::zip::ExtractLimits&)> extract);

    // Tells on the console, as a warning, why the archive (or its `member`) could not be
    // extracted, once per cause (kind and errno, else kind and message) for this archive: the
    // pages that ask again and again fail for the same reason. Stopping at exit is no failure.
    void tell_extraction_failure(std::exception_ptr failure, const std::string& member = {});
    std::set<std::string> told_extraction_causes_;

    // A zip file as the archive knows it: its content (ZipReader::directory_digest) and the file
    // it was last seen as, so that a file seen as it was needs no second read of its directory.
    struct ZipSeen {
        FileStamp stamp;
        uint64_t digest = 0;
    };
    // The zip file at `path` opened, when it holds what `extracted` describes (any file when none
    // is given): the same file (device, inode, size and modification time), or one with the same
    // content (touched, or copied over with the same bytes). Another content raises ZipFileChanged
    // before anything is extracted from it. Blocking: on a worker.
    static std::shared_ptr<runtime::zip::ZipReader> open_zip(const std::string& path,
                                                             const std::optional<ZipSeen>& extracted);
    // `zip` (opened by open_zip against `extracted`) as the archive knows it: its digest read when
    // nothing was extracted yet. Blocking: on a worker.
    static ZipSeen seen_of(const runtime::zip::ZipReader& zip, const std::optional<ZipSeen>& extracted);
    // What was extracted came from the zip file `seen` describes: from the first such extraction
    // on, every read of the zip file (an extraction, a restore, its member names) reads only that
    // content, so what came from one run is never mixed with another's files; later ones note the
    // file it is seen as now. Member names read from another file go. Nothing for work begun
    // before the generation of directories now (`generation`).
    void extracted_from(const ZipSeen& seen, uint64_t generation);
    std::optional<ZipSeen> zip_identity_;
    // The runs the archive has served, numbered: a new number each time the zip file read for a
    // directory made anew (made again after a removal, or the archive taken anew, which forgets
    // zip_identity_) is of another content (run_digest_) than the run before.
    uint64_t run_ = 1;
    std::optional<uint64_t> run_digest_;
    // Not known from the making of such a directory until its zip file is read, so that no read of
    // the run before takes what is written there meanwhile; known before any was read.
    bool run_known() const { return zip_identity_ || !run_digest_; }
    // The model of a parse begun at `generation` of the directories was read from the run served.
    void stamp_run(parser::BaseResultsParser& parsed, uint64_t generation) const;
    // The directory made anew holds what is read from a zip file of `digest`.
    void run_read_from(uint64_t digest);
    // Another zip file than the one extracted is at the path, and the whole extraction is yet to
    // be made (the first one failed, or only the results file was extracted): a temporary
    // extraction directory is made anew, what was read of the old one (its member names, content,
    // result) forgotten, and the old directory removed, so that the archive is read anew from the
    // file there now as one run. False, changing nothing, for a named extraction directory or
    // after aexit.
    runtime::aio::Task<bool> take_anew();
    // Before a parse reads an extraction made in part: when the zip file at the path is no longer
    // the one extracted (as this turn's look at the parse's inputs saw it, then a read of its
    // directory when the file differs), takes it anew; whether it did. A zip file that cannot be read is left to the parse.
    runtime::aio::Task<bool> take_changed_zip_anew();

    // What bringing back the members missing from the extraction did: whether the file asked for
    // is there now, how many members were written.
    struct Restored {
        bool there = false;
        uint64_t written = 0;
        std::shared_ptr<const HeldDir> dir;  // the extraction directory looked at
        ZipSeen seen;                        // the zip file read
        uint64_t look = 0;                   // its number among the looks begun (looks_begun_)
        // A clean-up removed what the work wrote before it was in place (lost_under_work): nothing
        // of it is to be trusted, and the work is to be done again.
        bool lost = false;
    };
    uint64_t looks_begun_ = 0;
    // Extracts the members missing from the extraction; with `name` (a file of the archive), tells
    // whether that file is there afterwards.
    runtime::aio::Task<Restored> extract_missing(std::optional<std::string> name);
    // Whether `failure`, of work that wrote into the extraction, is a clean-up's doing: a file or
    // folder it wrote removed before it was in place (FileNotFoundError while the zip file is
    // there). Such work is done again rather than told as a failure. One stat.
    bool lost_under_work(const std::exception_ptr& failure) const;
    // `work` in the flight of `key`, joined by overlapping calls for it; nothing when it failed
    // (told once per cause), `lost` when a clean-up undid it.
    runtime::aio::Task<std::optional<Restored>> restore_in_flight(std::string key,
                                                                 std::function<runtime::aio::Task<Restored>()> work);
    runtime::aio::SingleFlight<Restored> restoring_;
    // The files a listing of the whole extraction shows when nothing is missing: the zip's file
    // members after an extraction, lowered to what a listing found complete.
    uint64_t listed_files_ = 0;

    std::shared_ptr<const MemberNames> names_;
    runtime::aio::SingleFlight<std::shared_ptr<const MemberNames>> reading_names_;
    // Keeps `names` when none are kept and they were read from the zip file extracted (or nothing
    // was extracted yet).
    void keep_member_names(const std::shared_ptr<const MemberNames>& names);
    // For a parse without the names kept: one look into the zip file reads them and, when the
    // first of `results_files` that the zip holds is not in `held`, extracts it there.
    runtime::aio::Task<std::shared_ptr<const MemberNames>> first_look(std::vector<std::string> results_files,
                                                                      std::shared_ptr<const HeldDir> held);

    // The files of the own directory (full paths) that the last parse of the reader registry wrote:
    // what the model's sections read there, which a parse writes again, the same bytes at the same
    // places, when a clean-up removed them (restore_own_file).
    std::set<std::string> own_files_written_;
    // Makes `path`, one of own_files_written_, again by parsing again; whether it is there then.
    runtime::aio::Task<Restored> restore_own_file(std::string path);

    std::exception_ptr extract_failure_;
    FileStamp failed_stamp_;
    runtime::aio::SingleFlight<void> extracting_;
    runtime::aio::SingleFlight<MeasuredModel> parsing_;
    std::map<std::string, int> flags_held_;  // flag file path -> operations holding it
};

// The stream of text appended to a file, read from `tail -f` in a child process. Move-only.
// The child starts with the first `next()`. Ending the stream in any way (end of the child,
// an error, `close()`, destruction) terminates and reaps the child and closes its pipe.
class TailStream {
public:
    TailStream(std::string path, int64_t start_bytes);
    // Follows an open file: `tail` reads this descriptor (as its standard input), never a name,
    // so what it shows is the file that was checked. `tail` skips ahead from the descriptor's
    // offset and moves it: give each stream a descriptor of its own, at offset 0.
    TailStream(std::shared_ptr<const runtime::fs::UniqueFd> file, int64_t start_bytes);
    // A stream that fails with `failure` when its first chunk is asked for.
    explicit TailStream(std::exception_ptr failure);
    TailStream(TailStream&&) noexcept;
    TailStream& operator=(TailStream&&) noexcept;
    ~TailStream();

    // The next chunk (never empty; line ends as "\n"), or nullopt once the stream has ended.
    // What is already waiting is handed over at once; otherwise this waits for new text.
    // Raises FileNotFoundError/OSError when `tail` cannot be started.
    runtime::aio::Task<std::optional<std::string>> next();
    // What is already there (no waiting), whole lines up to the one that passes `hint` bytes,
    // else nullopt; for a consumer that gathers what has piled up into one message.
    std::optional<std::string> next_ready(size_t hint);
    // Stops the tail: terminates (then kills) and reaps the child.
    runtime::aio::Task<void> close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class RunInfoFileHandler : public FileHandler {
public:
    // Holds the run directory when it is there (a link at its path followed: the user gave it),
    // else at its first use. Every file of it is then opened below the directory held, never
    // through its path (runtime::fs::HeldDir, which needs no /proc): links that stay inside are
    // followed, and so are absolute ones that are paths through the directory; what is not a
    // regular file (the job's sockets and pipes) is opened without blocking and refused.
    // Loop thread, like the reads of FileHandler.
    explicit RunInfoFileHandler(std::filesystem::path runinfo_dir);

    // `dir` / "reporter.sock".
    std::string socketpath;

    static std::string _escape(std::string stdinput);

    // {start_line, start_bytes, section_start_bytes}: where a tail shows the last line and the
    // `line_offset` lines before it, counting lines from byte `start_bytes`. With no line there
    // (an empty part) the tail starts at `start_bytes` itself. `filename` is taken as
    // open_followed takes it, else FileNotFoundError.
    runtime::aio::Task<runtime::Value> get_tail_start(std::string filename, int64_t start_bytes = 0,
                                                      int64_t line_offset = 20);

    // The tail stream of `filename` from byte `start_bytes` on; nothing starts until its first
    // `next()`. The name is checked as in `get_tail_start`.
    TailStream tailing_file(std::string filename, int64_t start_bytes = 0);

    // A tail opens its file once, here: `filename` (a name relative to `dir`, or an absolute path
    // through it) when it is a regular file inside the run directory; FileNotFoundError naming
    // `dir` / `filename` when there is none (outside, missing, or not a regular file), OSError
    // with the cause when one that is there cannot be opened (no descriptor left, access
    // refused). The descriptor reads blocking. Runs on a worker.
    runtime::aio::Task<InsideFile> open_followed(std::string filename);
    // get_tail_start and tailing_file over a file opened by open_followed.
    runtime::aio::Task<runtime::Value> get_tail_start(InsideFile file, int64_t start_bytes = 0,
                                                      int64_t line_offset = 20);
    TailStream tailing_file(const InsideFile& file, int64_t start_bytes = 0);

protected:
    // Every read and listing goes below the run directory held, whatever `base` says.
    FileLocator locate(std::filesystem::path base, std::string path) const override;
    std::shared_ptr<const runtime::fs::HeldDir> listing_dir() const override { return held(); }

private:
    // The run directory held, holding it now when it was not yet there; FileNotFoundError or
    // OSError naming it when it cannot be. One open and a realpath the first time.
    std::shared_ptr<const runtime::fs::HeldDir> held() const;
    // `filename` (as open_followed takes it) below the run directory; nothing when it lies
    // elsewhere. No system call once the directory is held.
    std::optional<runtime::fs::FileAt> run_file(const std::string& filename) const;
    mutable std::shared_ptr<const runtime::fs::HeldDir> held_;
};

}  // namespace korvex::log::commands
