// The section index and the log file paths its views share.
#include "korvex/log/commands/parser/core/section_index.hpp"

#include <algorithm>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands::parser {

using runtime::Value;

const std::string& LogPaths::join(const ArchiveBase& archive, const std::string& log_file) {
    auto it = joined_.find(log_file);
    if (it == joined_.end()) it = joined_.emplace(log_file, (archive.dir / log_file).string()).first;
    return it->second;
}

// firsts holds the number at which each list begins, ascending from 0, so the list sought is the
// one before the first greater entry. With lists of 3 and 2 records firsts is {0, 3}, and number 4
// gives list 1, k = 1. Null means the list has become shorter since it was filed.
const Value* SectionIndex::Records::find(uint32_t number) const noexcept {
    const auto next = std::upper_bound(firsts.begin(), firsts.end(), number);
    const auto list = static_cast<size_t>(next - firsts.begin()) - 1;
    const runtime::List& records = *lists[list];
    const size_t k = number - firsts[list];
    return k < records.size() ? &records[k] : nullptr;
}

// Text ids are read from the record each time, so changing an id after filing would put it out of
// step with the hash set.
std::string_view SectionIndex::Records::key(uint32_t number) const noexcept {
    if (const Value* record = find(number))
        if (const Value* id = record->find("id"); id && id->is_text()) return id->as_text();
    auto it = other_keys.find(number);
    return it == other_keys.end() ? std::string_view() : std::string_view(it->second);
}

// The hash and equality objects hold a plain pointer to Records. Keeping Records on the heap lets
// that pointer stay valid when the index is moved; records_ must be declared before positions_.
SectionIndex::SectionIndex(ArchiveBase& archive, Value host)
    : archive_(&archive),
      host_(std::move(host)),
      records_(std::make_unique<Records>()),
      positions_(0, KeyHash{records_.get()}, KeyEqual{records_.get()}) {}

void SectionIndex::reserve(size_t records) { positions_.reserve(records); }

size_t SectionIndex::bytes() const noexcept {
    // A flat table holds a slot and a byte of metadata per bucket.
    auto table = [](size_t buckets, size_t slot) { return buckets * (slot + 1); };
    size_t total = sizeof(*this) + table(positions_.bucket_count(), sizeof(uint32_t)) +
                   table(replaced_.bucket_count(), sizeof(std::pair<uint32_t, uint32_t>)) +
                   table(views_.bucket_count(), sizeof(std::pair<uint32_t, std::shared_ptr<LogSection>>));
    if (records_) {
        total += sizeof(Records) + records_->lists.capacity() * sizeof(runtime::ListPtr) +
                 records_->firsts.capacity() * sizeof(uint32_t) +
                 table(records_->other_keys.bucket_count(), sizeof(std::pair<uint32_t, std::string>));
        for (const auto& [number, key] : records_->other_keys) total += key.capacity() > 15 ? key.capacity() + 1 : 0;
    }
    return total;
}

// For each list k must run from 0 upwards without gaps: k == 0 registers the list, and a record's
// number is the list's first number plus k.
void SectionIndex::insert(const runtime::ListPtr& sections, size_t k) {
    const Value& id = (*sections)[k].at("id");
    Records& records = *records_;
    if (k == 0) {
        records.lists.push_back(sections);
        records.firsts.push_back(records.count);
    }
    // The record is reachable by its number before the set hashes that number.
    const uint32_t number = records.count++;
    // The leading zero byte keeps a non-text id apart from a text id that reads the same, so the
    // number 5 is not found as "5".
    if (!id.is_text()) records.other_keys.emplace(number, std::string(1, '\0') + runtime::repr(id));
    auto [first, fresh] = positions_.insert(number);
    if (fresh) return;
    // A repeated id keeps its first number as its key but shows the newest record. With ids a, b,
    // a numbered 0, 1, 2, replaced_[0] becomes 2, and the cached view of 0 is dropped so that the
    // next lookup builds one on record 2.
    replaced_[*first] = number;
    views_.erase(*first);
}

void SectionIndex::file(const runtime::ListPtr& sections, const std::string& result_id) {
    runtime::List& records = *sections;
    for (size_t k = 0; k < records.size(); ++k) {
        LogSection::prepare_record(records[k], result_id);
        insert(sections, k);
    }
}

std::shared_ptr<LogSection> SectionIndex::find(std::string_view id) const {
    auto it = positions_.find(id);
    return it == positions_.end() ? nullptr : view_of(*it);
}

std::vector<std::shared_ptr<LogSection>> SectionIndex::views() const {
    std::vector<std::shared_ptr<LogSection>> all;
    all.reserve(size());
    for (uint32_t number = 0; number < records_->count; ++number)
        if (*positions_.find(number) == number) all.push_back(view_of(number));
    return all;
}

std::shared_ptr<LogSection> SectionIndex::view_of(uint32_t first) const {
    std::shared_ptr<LogSection>& view = views_[first];
    if (view) return view;
    auto later = replaced_.find(first);
    const Value* record = records_->find(later == replaced_.end() ? first : later->second);
    if (!record) throw runtime::RuntimeError("the section list changed after its parse");
    // The record was checked and given its viewer link when it was filed: no result id here.
    view = std::make_shared<LogSection>(*archive_, *record, host_, "", &paths_);
    return view;
}

SectionsAhead::SectionsAhead(ArchiveBase& archive, std::string result_id)
    : index_(archive), result_id_(std::move(result_id)) {}

// Entries must come in script order, for take compares by position. One failure is final but
// raises nothing here: take then gives no index, and prepare_sections files the entries from the
// start, where an error can surface.
void SectionsAhead::add(const Value& entry) {
    if (failed_) return;
    try {
        const Value* sections = entry.is_map() ? entry.find("sections") : nullptr;
        if (!sections || !sections->is_list()) {
            failed_ = true;
            return;
        }
        index_.file(sections->list_ptr(), result_id_);
        filed_.push_back({sections->list_ptr(), sections->size()});
        records_ += sections->size();
    } catch (...) {
        failed_ = true;
    }
}

// Compares list identity and length, not contents: a list replaced or resized since add rules the
// index out. Fewer filed entries than scripts is fine, as the caller files the rest.
std::optional<SectionIndex> SectionsAhead::take(const runtime::List& scripts) {
    if (failed_ || records_ == 0 || filed_.size() > scripts.size()) return std::nullopt;
    for (size_t i = 0; i < filed_.size(); ++i) {
        const Value* sections = scripts[i].find("sections");
        if (!sections || !sections->is_list() || sections->list_ptr() != filed_[i].list ||
            sections->size() != filed_[i].count)
            return std::nullopt;
    }
    return std::move(index_);
}

}  // namespace korvex::log::commands::parser
