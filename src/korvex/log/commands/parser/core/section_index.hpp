#pragma once
// The section index of a parse (`sections_dict`): section records in record order, by section
// id, with their views built on first lookup. A report of 100k sections is looked at through a
// handful of views; the index keeps a few bytes per record instead of a view each: the records
// stay in the section lists of the result, which the index shares, and their ids are read from
// the records themselves.
//
// Built on the worker that parses, then used on the event loop only: a lookup may build and
// keep a view, so lookups are not thread-safe. The indexed records and lists must not be
// changed while the index is in use (results are not changed after their parse). A view keeps
// its record alive (shared map) and outlives the index when its caller holds it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "runtime/value/value.hpp"

namespace korvex::log::commands {
class ArchiveBase;
}

namespace korvex::log::commands::parser {

class LogSection;

// The log file paths of one parse's section views, each distinct `log_file` joined to the
// archive's directory once: a report of 100k sections names a handful of log files.
class LogPaths {
public:
    const std::string& join(const ArchiveBase& archive, const std::string& log_file);

private:
    std::unordered_map<std::string, std::string> joined_;
};

class SectionIndex {
public:
    // Views are built on `archive` with `host` (the job's exec_host).
    explicit SectionIndex(ArchiveBase& archive, runtime::Value host = {});
    // For an index filed before the job's host was known.
    void set_host(runtime::Value host) { host_ = std::move(host); }

    void reserve(size_t records);
    // Files record `k` of `sections` under its id: a text id under that text, any other under
    // a key no text lookup can produce, so that a number never finds the text of that number.
    // The records of a list are filed in order (k = 0, 1, ...), lists one after the other; a
    // record is a mapping, checked as a view checks it. KeyError when it has no "id". A
    // repeated key keeps its first position and gives it the later record.
    void insert(const runtime::ListPtr& sections, size_t k);
    // Prepares (LogSection::prepare_record, for result `result_id`) and files each record of
    // `sections` in turn; what a record raises stops the filing there.
    void file(const runtime::ListPtr& sections, const std::string& result_id);
    // The view of the record under `id` (texts compared exactly), the same object on every
    // lookup; null when absent. Raises what the view's constructor raises.
    std::shared_ptr<LogSection> find(std::string_view id) const;
    size_t size() const noexcept { return positions_.size(); }
    // Memory the index holds of its own (the records stay in the result's lists); the views
    // built on later lookups are not counted.
    size_t bytes() const noexcept;
    // Every view in record order (builds those not built yet).
    std::vector<std::shared_ptr<LogSection>> views() const;

private:
    // Records are numbered across the lists in filing order. Held apart so that the set's hash
    // and equality, which read keys by number, stay valid when the index moves.
    struct Records {
        std::vector<runtime::ListPtr> lists;
        std::vector<uint32_t> firsts;  // number of each list's first record
        uint32_t count = 0;
        // Keys of the records whose id is no text.
        boost::unordered_flat_map<uint32_t, std::string> other_keys;

        // Null past the end of a list (a list changed against the contract).
        const runtime::Value* find(uint32_t number) const noexcept;
        std::string_view key(uint32_t number) const noexcept;
    };
    struct KeyHash {
        using is_transparent = void;
        const Records* records;
        size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
        size_t operator()(uint32_t n) const noexcept { return (*this)(records->key(n)); }
    };
    struct KeyEqual {
        using is_transparent = void;
        const Records* records;
        bool operator()(uint32_t a, uint32_t b) const noexcept { return records->key(a) == records->key(b); }
        bool operator()(std::string_view key, uint32_t n) const noexcept { return key == records->key(n); }
        bool operator()(uint32_t n, std::string_view key) const noexcept { return key == records->key(n); }
    };

    // The view of the record filed under the key first filed as `first`.
    std::shared_ptr<LogSection> view_of(uint32_t first) const;

    ArchiveBase* archive_;  // non-owning
    runtime::Value host_;
    std::unique_ptr<Records> records_;
    // The number of each key's first record, and the later record of a repeated key.
    boost::unordered_flat_set<uint32_t, KeyHash, KeyEqual> positions_;
    boost::unordered_flat_map<uint32_t, uint32_t> replaced_;
    // Views built so far, by record number, and the joined log file paths they share.
    mutable boost::unordered_flat_map<uint32_t, std::shared_ptr<LogSection>> views_;
    mutable LogPaths paths_;
};

// The records of a parse's first script entries, prepared and filed while the reader still makes
// the rest (on another thread: the filing reads records the reader no longer changes).
// `BaseResultsParser::prepare_sections` takes it over when those entries are still the first of
// the parse's scripts with the same section lists, and files the rest itself; anything else (a
// record that fails, an entry that differs) leaves the filing to it from the start, so that it
// raises in order.
class SectionsAhead {
public:
    SectionsAhead(ArchiveBase& archive, std::string result_id);

    // Prepares (LogSection::prepare_record) and files the records of the next script entry;
    // after a failure it does nothing.
    void add(const runtime::Value& entry);

private:
    friend class BaseResultsParser;
    struct Filed {
        runtime::ListPtr list;
        size_t count;
    };
    // The index of the entries filed when they are `scripts`' first ones and nothing failed.
    std::optional<SectionIndex> take(const runtime::List& scripts);

    SectionIndex index_;
    std::vector<Filed> filed_;
    std::string result_id_;
    size_t records_ = 0;
    bool failed_ = false;
};

}  // namespace korvex::log::commands::parser
