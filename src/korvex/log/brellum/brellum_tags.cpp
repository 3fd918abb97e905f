// Task-log tags: the record's own tags in fixed fields, the general mapping on demand.
#include "korvex/log/brellum/brellum.hpp"
#include "runtime/logging/percent_format.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;
using runtime::Value;

// Pairs go through set(), so a repeated key keeps its first place but takes the last value.
BrellumLogTags::BrellumLogTags(std::initializer_list<std::pair<std::string, Value>> entries) {
    for (const auto& [k, v] : entries) set(k, v);
}

// One-way switch from the fixed fields to entries_: afterwards find(), size() and append_text()
// read only the list. The pairs are added in the order append_text() writes the fixed form, so
// switching does not reorder the text.
void BrellumLogTags::to_general() const {
    if (general_) return;
    general_ = true;
    entries_.clear();
    if (fixed_.process) {
        entries_.emplace_back("pid", static_cast<long long>(fixed_.pid));
        entries_.emplace_back("pname", fixed_.pname);
    }
    if (fixed_.thread) {
        entries_.emplace_back("tid", static_cast<long long>(fixed_.tid));
        entries_.emplace_back("tname", fixed_.tname);
    }
    if (fixed_.part) entries_.emplace_back("part", fixed_.part_text);
}

void BrellumLogTags::set_general(std::string_view id_key, long long id, std::string_view name_key, const std::string& name) {
    set(id_key, Value(id));
    set(name_key, Value(name));
}

void BrellumLogTags::set_part(std::string part) {
    // The fixed field takes only the first part. A second one goes through set(), which replaces
    // the value: "a" and then "b" leaves one entry, part=b.
    if (general_ || fixed_.part) {
        set("part", Value(std::move(part)));
        return;
    }
    fixed_.part = true;
    fixed_.part_text = std::move(part);
}

void BrellumLogTags::set(std::string_view key, Value value) {
    // Has to come before the search and the append: a later switch would clear entries_ and lose a
    // pair added here.
    to_general();
    for (auto& [k, v] : entries_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    entries_.emplace_back(std::string(key), std::move(value));
}

const Value* BrellumLogTags::find(std::string_view key) const {
    // The pointer returned below leads into entries_, so a later set() that adds a key may
    // invalidate it.
    to_general();
    for (const auto& [k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

size_t BrellumLogTags::size() const {
    // Counted without switching form, and equal to what the list would hold: process, thread and
    // part give 2 + 2 + 1 = 5.
    if (general_) return entries_.size();
    return (fixed_.process ? 2 : 0) + (fixed_.thread ? 2 : 0) + (fixed_.part ? 1 : 0);
}

const std::vector<std::pair<std::string, Value>>& BrellumLogTags::entries() const {
    to_general();
    return entries_;
}

void BrellumLogTags::append_thread_tag(std::string& out) const {
    out += "[tid=";
    runtime::text::append_int(out, static_cast<int64_t>(fixed_.tid));
    out += "][tname=";
    out += fixed_.tname;
    out += ']';
}

void BrellumLogTags::render_process() const {
    // Only the thread flag is compared, so a changed pid, pname, tid or tname shows up only after
    // rendered_valid_ is cleared or that flag flips.
    if (rendered_valid_ && rendered_thread_ == fixed_.thread) return;
    rendered_.assign("%[pid=");
    runtime::text::append_int(rendered_, fixed_.pid);
    rendered_ += "][pname=";
    rendered_ += fixed_.pname;
    rendered_ += ']';
    if (fixed_.thread) append_thread_tag(rendered_);
    rendered_thread_ = fixed_.thread;
    rendered_valid_ = true;
}

void BrellumLogTags::append_text(std::string& out) const {
    if (!general_) {
        if (size() == 0) return;
        if (fixed_.process) {
            render_process();
            out += rendered_;
        } else {
            out += '%';
            if (fixed_.thread) append_thread_tag(out);
        }
        // The part stays out of rendered_, so a different part does not force the process text to
        // be built again.
        if (fixed_.part) {
            out += "[part=";
            out += fixed_.part_text;
            out += ']';
        }
        out += ": ";
        return;
    }
    if (entries_.empty()) return;
    out += '%';
    for (const auto& [k, v] : entries_) {
        out += '[';
        out += k;
        out += '=';
        if (v.is_int()) runtime::text::append_int(out, v.as_int());
        else out += logging::value_text(v);
        out += ']';
    }
    out += ": ";
}

std::string BrellumLogTags::text() const {
    std::string out;
    append_text(out);
    return out;
}

}  // namespace korvex::log::brellum
