// Result parsing: health file, stored result document, and the walk of the reader registry.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/archive/archive_flag.hpp"
#include "korvex/log/commands/archive/kept_models.hpp"
#include "korvex/log/commands/archive/unread_reason.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/settings.hpp"
#include "runtime/aio/side_by_side.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/json/json.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/memory/release.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace fs = std::filesystem;
using parser::BaseResultsParser;
using parser::ParserOptions;
using runtime::Value;
using runtime::aio::Task;
using runtime::text::format;

namespace {

runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.archive"); }

// Extracts the file `name` of `zip` into `held`; false when the zip file holds none (the names
// kept took a name's hash for a member's). Blocking: on a worker.
bool extract_results_file(const runtime::zip::ZipReader& zip, const std::string& name, const HeldDir& held,
                          const runtime::zip::ExtractLimits& limits) {
    try {
        zip.extract_file_at(name, held.fd(), held.path().string(), limits);
    } catch (const runtime::KeyError&) {
        return false;
    }
    return true;
}

bool is_default(const ParserOptions& o) {
    ParserOptions d;
    return o.result_id == d.result_id && o.uuid == d.uuid && o.store_results == d.store_results &&
           o.related_id == d.related_id && o.component == d.component && o.branch == d.branch &&
           o.created_by == d.created_by && !o.meta_info;
}

}  // namespace

Archive::ParseInputs Archive::parse_inputs() {
    const uint64_t turn = runtime::aio::loop_turn();
    if (seen_turn_ == turn) return seen_inputs_;
    if (stored_dir_ != dir || stored_path_.empty()) {
        stored_dir_ = dir;
        stored_path_ = (dir / settings::CACHED_RESULT_FILE).string();
        health_path_ = (dir / settings::KORVEX_HEALTH_FILE).string();
    }
    seen_inputs_ = {FileStamp::of(file.string()), FileStamp::of(stored_path_), FileStamp::of(health_path_)};
    seen_turn_ = turn;
    return seen_inputs_;
}

Task<std::shared_ptr<BaseResultsParser>> Archive::parse_archive(bool result_store, ParserOptions options) {
    restore_removed_dirs();
    const bool default_parse = !result_store && is_default(options);
    // Only a zip file that is there can vouch for what its results file holds.
    std::optional<ParseInputs> inputs;
    if (default_parse && !dir.empty()) {
        inputs = parse_inputs();
        if (!inputs->zip.regular) inputs.reset();
    }
    // A model of a run no longer served is read again; one of a run not yet known is what a parse
    // would read again (its reads wait for the run to be known: ArchiveBase::of_run).
    if (inputs && kept_model_ && results == kept_model_ && *inputs == kept_inputs_ && kept_model_->archive_run == run_) {
        co_return kept_model_;
    }
    // Taken anew, the archive's files are those of a new directory.
    if (co_await take_changed_zip_anew() && inputs) inputs = parse_inputs();

    std::optional<FlagFile> flag;
    raise_flag(flag, PARSING_FLAG);
    std::shared_ptr<BaseResultsParser> parsed;
    if (default_parse) {
        // Requests that overlap (the catalogue parses on every request) share one parse.
        const bool keep = inputs.has_value();
        auto parse = [this, keep] { return parse_and_measure(keep); };
        // A parse joined here that began before a directory was made again may point into the
        // one removed: then another one runs.
        MeasuredModel model;
        for (int tries = 0;; ++tries) {
            if (tries == kDirTries) stop_after_tries(tries);
            model = co_await parsing_.run("default", parse);
            if (model.dirs_generation == dirs_generation_) break;
        }
        told_given_up_ = false;
        if (model.failure) std::rethrow_exception(model.failure);
        parsed = model.parsed;
        kept_model_ = inputs ? parsed : nullptr;
        kept_bytes_ = inputs ? model.bytes : 0;
        if (inputs) kept_inputs_ = *inputs;
        kept_model_changed();
    } else {
        parsed = co_await parse_once(result_store, std::move(options));
    }
    runtime::memory::release_freed();  // what the parse let go: its work, the result it replaced
    flag->release();
    co_return parsed;
}

bool Archive::drop_kept_model() {
    bool dropped = true;
    if (kept_model_) {
        // Held by the archive (`kept_model_`, maybe `results`) and by no one else.
        const long own = results == kept_model_ ? 2 : 1;
        if (kept_model_.use_count() > own) {
            dropped = false;
        } else {
            if (results == kept_model_) results.reset();
            kept_model_.reset();
            kept_bytes_ = 0;
            runtime::memory::release_freed();
        }
    }
    kept_model_changed();
    return dropped;
}

Task<Archive::MeasuredModel> Archive::parse_and_measure(bool measure) {
    ParserOptions defaults;
    MeasuredModel model;
    model.dirs_generation = dirs_generation_;
    try {
        model.parsed = co_await parse_once(false, std::move(defaults));
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        model.failure = std::current_exception();
    }
    // When a directory was removed under the parse, what it read or failed to read counts for
    // nothing: the requests that joined it parse again.
    if (redo_after_removal(model.dirs_generation) || model.failure) co_return model;
    if (measure) {
        // Walking a result of 100k sections takes some 60 ms: on a worker, not the loop, and side
        // by side. Requests only read a model, and none has this one before the parse's flight ends.
        auto estimate = [parsed = model.parsed] {
            return estimated_bytes(parsed->results, runtime::aio::side_by_side_threads()) + parsed->held_bytes();
        };
        model.bytes = co_await runtime::aio::offload_cpu(std::move(estimate));
    }
    co_return model;
}

Task<std::shared_ptr<BaseResultsParser>> Archive::parse_once(bool result_store, ParserOptions options) {
    // Each parse, a first one or one done again after a removal, holds the directory made from
    // here on and does all its file work through it.
    const auto held = hold_dir();
    const uint64_t generation = dirs_generation_;
    runtime::fs::FileAt cache(held, std::string(settings::CACHED_RESULT_FILE));
    health = co_await _read_parsed_result(runtime::fs::FileAt(held, std::string(settings::KORVEX_HEALTH_FILE)));
    if (auto stored = co_await stored_result(cache)) {
        stamp_run(*stored, generation);
        co_return stored;
    }

    std::shared_ptr<BaseResultsParser> parsed;
    std::exception_ptr changed;
    try {
        parsed = co_await walk_registry(options, held);
    } catch (const ZipFileChanged&) {
        changed = std::current_exception();
    }
    // The results file is gone and the zip file there is another run's: the archive is taken
    // anew, and the parse done again on it (parse_archive, as after a removal).
    if (changed) {
        co_await take_anew();
        std::rethrow_exception(changed);
    }
    if (!parsed) throw runtime::RuntimeError(format("Result {} could not be parsed", file.string()));
    stamp_run(*parsed, generation);
    const std::vector<std::string> written = parsed->own_files();
    own_files_written_ = {written.begin(), written.end()};
    results = parsed;
    if (result_store) co_await _write_parsed_result(held, std::string(settings::CACHED_RESULT_FILE), parsed->results);
    co_return parsed;
}

void Archive::stamp_run(BaseResultsParser& parsed, uint64_t generation) const {
    // Read from a directory made anew since it began: of no run the archive serves.
    parsed.archive_run = generation == dirs_generation_ ? run_ : 0;
}

Task<std::shared_ptr<BaseResultsParser>> Archive::stored_result(runtime::fs::FileAt cache_path) {
    if (!cache_path.exists()) co_return nullptr;
    Value stored = co_await _read_parsed_result(cache_path);
    if (!runtime::truthy(stored)) co_return nullptr;
    _result_parser = "BaseResultsParser";
    auto parsed = std::make_shared<BaseResultsParser>(*this);
    parsed->results = stored;
    parsed->parse_base();
    results = parsed;
    co_return parsed;
}

Task<std::shared_ptr<BaseResultsParser>> Archive::walk_registry(const ParserOptions& options,
                                                                 std::shared_ptr<const HeldDir> held) {
    // The results files the archive holds, by the names extraction gives them; one that is not
    // in the directory (not extracted yet, or removed by a clean-up since) is extracted alone.
    const auto& entries = registry ? *registry : parser::FILE2PARSER();
    std::shared_ptr<const MemberNames> names = names_;
    if (!names) {
        std::vector<std::string> results_files;
        for (const auto& entry : entries) {
            if (!entry.any_archive) results_files.push_back(entry.file_name);
        }
        names = co_await first_look(std::move(results_files), held);
    }
    std::optional<UnreadResultsFile> unread;
    for (const auto& entry : entries) {
        std::shared_ptr<BaseResultsParser> parsed;
        _result_parser = entry.file_name;
        if (entry.any_archive) {
            parsed = co_await try_reader(entry, options, unread, held);
        } else {
            if (!names->holds(entry.file_name)) continue;
            parsed = co_await read_results_file(entry, options, unread, held);
        }
        if (!parsed) continue;
        if (entry.any_archive) tell_what_was_read(*parsed, unread);
        co_return parsed;
    }
    co_return nullptr;
}

Task<std::shared_ptr<BaseResultsParser>> Archive::read_results_file(const parser::ParserEntry& entry,
                                                                     const ParserOptions& options,
                                                                     std::optional<UnreadResultsFile>& unread,
                                                                     std::shared_ptr<const HeldDir> held) {
    const runtime::fs::FileAt results_file(held, entry.file_name);
    // A clean-up may remove the file between its extraction and its reading: it is the archive's
    // all the same, and is brought back rather than taken for a job without results.
    for (int tries = 0;; ++tries) {
        if (!results_file.exists()) {
            if (tries == kDirTries) {
                throw runtime::FileNotFoundError(
                    format("{} of {} was removed again and again while it was read", entry.file_name, file.string()),
                    ENOENT);
            }
            // Not a file of the archive after all: the names kept took its hash for a member's.
            if (!co_await extract_member(entry.file_name, held)) co_return nullptr;
        }
        bool gone = false;
        auto parsed = co_await try_reader(entry, options, unread, held, &gone);
        if (!gone) co_return parsed;
    }
}

void Archive::tell_what_was_read(parser::BaseResultsParser& parsed, const std::optional<UnreadResultsFile>& unread) {
    // `meta` and results["meta"] are one map: the answer and the overview both carry these.
    Value* meta = parsed.results.find("meta");
    if (!meta || !meta->is_map()) return;
    (*meta)["results_file"] = unread ? Value(unread->name) : Value();
    (*meta)["results_file_error"] = unread ? Value(unread->reason) : Value();
}

Task<std::shared_ptr<const MemberNames>> Archive::first_look(std::vector<std::string> results_files,
                                                              std::shared_ptr<const HeldDir> held) {
    const uint64_t generation = dirs_generation_;
    std::shared_ptr<const MemberNames> names;
    std::string extracted;  // the results file extracted, or being extracted when that failed
    bool written = false;
    ZipSeen seen;
    // Named: GCC 12 destroys a closure built inside a co_await expression twice.
    std::function<void(const runtime::zip::ExtractLimits&)> look =
        [path = file.string(), from = zip_identity_, results_files, held, &names, &extracted, &written, &seen](
            const runtime::zip::ExtractLimits& l) {
            const auto zip = open_zip(path, from);
            names = std::make_shared<const MemberNames>(*zip);
            for (const std::string& name : results_files) {
                if (!names->holds(name)) continue;
                if (runtime::fs::FileAt(held, name).exists()) break;
                extracted = name;
                if (!extract_results_file(*zip, name, *held, l)) continue;
                written = true;
                seen = seen_of(*zip, from);
                break;
            }
        };
    try {
        co_await offload_extraction(std::move(look));
    } catch (const ZipFileChanged&) {
        throw;  // the parse takes the archive anew
    } catch (...) {
        tell_extraction_failure(std::current_exception(), extracted);
        throw;
    }
    if (written) extracted_from(seen, generation);
    keep_member_names(names);
    co_return names;
}

Task<bool> Archive::extract_member(std::string name, std::shared_ptr<const HeldDir> held) {
    const uint64_t generation = dirs_generation_;
    ZipSeen seen;
    bool held_by_zip = true;
    // Named: GCC 12 destroys a closure built inside a co_await expression twice.
    std::function<void(const runtime::zip::ExtractLimits&)> extract =
        [path = file.string(), extracted = zip_identity_, name, held, &seen, &held_by_zip](const runtime::zip::ExtractLimits& l) {
            const auto zip = open_zip(path, extracted);
            held_by_zip = extract_results_file(*zip, name, *held, l);
            if (held_by_zip) seen = seen_of(*zip, extracted);
        };
    try {
        co_await offload_extraction(std::move(extract));
    } catch (const ZipFileChanged&) {
        throw;  // the parse takes the archive anew
    } catch (...) {
        tell_extraction_failure(std::current_exception(), name);
        throw;
    }
    if (!held_by_zip) co_return false;
    extracted_from(seen, generation);
    co_return true;
}

Task<std::shared_ptr<BaseResultsParser>> Archive::try_reader(const parser::ParserEntry& entry,
                                                              const ParserOptions& options,
                                                              std::optional<UnreadResultsFile>& unread,
                                                              std::shared_ptr<const HeldDir> held, bool* gone) {
    std::exception_ptr failure;
    try {
        auto reader = entry.make(*this, options);
        reader->read_from(held);
        auto parsed = co_await reader->parse();
        // A model may be kept long after its parse: it holds no directory open.
        reader->read_from(nullptr);
        if (parsed) parsed->read_from(nullptr);
        co_return parsed;
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    // The directory was removed under the reader: the file was there, and the parse is done again.
    // A file that could not be read for a cause of the machine (no descriptor or memory left,
    // access refused, an I/O error) says nothing of what it holds: this parse fails with that
    // cause, nothing of it is kept, and the next one reads the file again.
    if (held->removed() || runtime::is_machine_failure(failure)) std::rethrow_exception(failure);
    // The results file went while the reader read it: it is read again once it is back.
    if (gone && !runtime::fs::FileAt(held, entry.file_name).exists()) {
        *gone = true;
        co_return nullptr;
    }
    logger().debug(format("Exception encountered when parsing file: {}", entry.file_name), failure);
    // A results file that is there but unreadable would otherwise show as an empty job (the
    // fallback entry) with the reason visible only in a debug trace.
    if (!entry.any_archive) {
        std::string reason;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            // The results list and the result page show it: the member, not where it was extracted
            // (the held directory's path or its own).
            reason = reason_in_archive_terms(reason_in_archive_terms(e.what(), held->path()), dir);
        } catch (...) {
            reason = "unknown error";
        }
        logger().warning(format("Results file {} of {} could not be read: {}", entry.file_name, file.string(), reason));
        if (!unread) unread = UnreadResultsFile{entry.file_name, std::move(reason)};
    }
    co_return nullptr;
}

Task<Value> Archive::_read_parsed_result(runtime::fs::FileAt cached_result_file) {
    if (!cached_result_file.exists()) co_return Value();
    logger().debug(format("Load cached json results from: {}", cached_result_file.shown()));
    try {
        co_return runtime::json::load_file(cached_result_file);
    } catch (const std::exception& e) {
        runtime::aio::rethrow_if_cancelled();
        // One that cannot be opened for want of a resource is there all the same.
        if (runtime::is_resource_failure(std::current_exception())) throw;
        logger().debug(format("Exception encountered when read json cache file: {}", e.what()));
    }
    co_return Value();
}

Task<void> Archive::_write_parsed_result(std::shared_ptr<const HeldDir> dir, std::string name, Value parsed_result) {
    // Written under a temporary name and renamed, so a failure never leaves half a document
    // that a later parse would have to reject.
    std::string text = runtime::json::dumps(parsed_result, {.text_form = true});
    static std::atomic<uint64_t> counter{0};
    const std::string cached_result_file = (dir->path() / name).string();
    // A partial-file name: listings never show it, even while it is being written.
    const std::string temp =
        format("{}{}.{}.{}", kPartialFilePrefix, name, static_cast<long>(::getpid()), counter.fetch_add(1));
    runtime::fs::UniqueFd fd(
        ::openat(dir->fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) runtime::raise_os_error((dir->path() / temp).string(), errno);
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::unlinkat(dir->fd(), temp.c_str(), 0);
            runtime::raise_os_error(cached_result_file, err);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    fd.reset();
    if (::renameat(dir->fd(), temp.c_str(), dir->fd(), name.c_str()) != 0) {
        int err = errno;
        ::unlinkat(dir->fd(), temp.c_str(), 0);
        runtime::raise_os_error(cached_result_file, err);
    }
    co_return;
}

}  // namespace korvex::log::commands
