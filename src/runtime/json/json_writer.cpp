// Value to JSON text, laid out as the runtime's json.dumps lays it out.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "runtime/aio/side_by_side.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/json/json_string.hpp"
#include "runtime/text/format.hpp"
#include "runtime/value/value_text.hpp"

namespace runtime::json {

namespace {

size_t text_size(const Value& value, const DumpOptions& options, size_t level = 0);
class Splitter;

// Appends to a string whose capacity was reserved ahead (see text_size): the bytes past `used_`
// are room, so that a literal or separator seldom grows the string and never cuts it; it is cut
// to size at the end.
class Writer {
public:
    Writer(const DumpOptions& options, std::string& out) : options_(options), out_(&out), used_(out.size()) {}
    // A writer of a part inside the containers `open` (outermost first), which it checks for
    // circular references as the writer of the whole would.
    Writer(const DumpOptions& options, std::string& out, const std::vector<const void*>& open) : Writer(options, out) {
        for (const void* container : open) enter(container);
    }
    // Long lists are cut into runs of items that `splitter` has written elsewhere.
    void split_with(Splitter* splitter) { splitter_ = splitter; }

    void value(const Value& v, int level) {
        switch (v.kind()) {
            case Value::Kind::Null: put("null"); return;
            case Value::Kind::Bool: put(v.as_bool() ? "true" : "false"); return;
            case Value::Kind::Int: {
                char digits[24];
                const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v.as_int());
                (void)ec;
                put(std::string_view(digits, static_cast<size_t>(end - digits)));
                return;
            }
            case Value::Kind::Float: {
                double d = v.as_float();
                put(std::isfinite(d) ? float_repr(d) : "null");
                return;
            }
            case Value::Kind::Text: put_json_string(*out_, used_, v.as_text(), options_.ensure_ascii); return;
            case Value::Kind::Date:
            case Value::Kind::DateTime:
                if (!options_.text_form)
                    throw TypeError(text::format("Object of type {} is not JSON serializable", type_name(v)));
                put_json_string(*out_, used_, str(v), options_.ensure_ascii);
                return;
            case Value::Kind::List: return list(v, level);
            case Value::Kind::Map: return map(v, level);
        }
    }

    // Items [from, to) of `items`, a list at `level`, as the list's writer writes them.
    void items(const List& items, size_t from, size_t to, int level) {
        for (size_t i = from; i < to; ++i) {
            separator(i == 0, level + 1);
            value(items[i], level + 1);
        }
    }

    // Cuts the string to what was written.
    void finish() { out_->resize(used_); }

private:
    void put(std::string_view s) { put_raw(*out_, used_, s); }
    void put(char c) { put(std::string_view(&c, 1)); }

    void enter(const void* container) {
        for (size_t k = 0; k < depth_; ++k)
            if (open(k) == container) throw ValueError("Circular reference detected");
        if (depth_ < kInline) {
            inline_[depth_] = container;
        } else {
            deeper_.push_back(container);
        }
        ++depth_;
    }
    void leave() {
        --depth_;
        if (depth_ >= kInline) deeper_.pop_back();
    }
    const void* open(size_t k) const { return k < kInline ? inline_[k] : deeper_[k - kInline]; }

    // Between items: ", " (or "," when compact) on one line, or "," and a new line at the next level when indenting.
    void separator(bool first, int level) {
        if (options_.indent < 0) {
            if (!first) put(options_.compact ? "," : ", ");
            return;
        }
        if (!first) put(',');
        newline(level);
    }
    void newline(int level) {
        put('\n');
        const size_t blanks = static_cast<size_t>(options_.indent) * static_cast<size_t>(level);
        if (out_->size() - used_ < blanks) grow_room(*out_, used_, blanks);
        std::memset(out_->data() + used_, ' ', blanks);
        used_ += blanks;
    }

    void list(const Value& v, int level) {
        const List& items = v.as_list();
        if (items.empty()) {
            put("[]");
            return;
        }
        enter(&items);
        put('[');
        if (splitter_ && items.size() >= kSplitItems) {
            split(items, level);
        } else {
            this->items(items, 0, items.size(), level);
        }
        if (options_.indent >= 0) newline(level);
        put(']');
        leave();
    }

    void map(const Value& v, int level) {
        const Map& entries = v.as_map();
        if (entries.empty()) {
            put("{}");
            return;
        }
        enter(&entries);
        put('{');
        bool first = true;
        for (const auto& [key, item] : entries) {
            separator(first, level + 1);
            first = false;
            put_json_string(*out_, used_, key, options_.ensure_ascii);
            put(options_.compact && options_.indent < 0 ? ":" : ": ");
            value(item, level + 1);
        }
        if (options_.indent >= 0) newline(level);
        put('}');
        leave();
    }

    // Hands runs of the list's items to the splitter, each to be written into a piece of its own,
    // and goes on in the piece after them.
    void split(const List& items, int level);
    std::vector<const void*> open_containers() const {
        std::vector<const void*> open;
        for (size_t k = 0; k < depth_; ++k) open.push_back(this->open(k));
        return open;
    }

    // Lists shorter than this are written in line: a run of items is worth a thread's while
    // only when there are many.
    static constexpr size_t kSplitItems = 64;

    const DumpOptions& options_;
    std::string* out_;
    size_t used_;
    Splitter* splitter_ = nullptr;
    // The containers being written, outermost first: the first levels without an allocation.
    static constexpr size_t kInline = 16;
    std::array<const void*, kInline> inline_{};
    std::vector<const void*> deeper_;
    size_t depth_ = 0;
};

// A little more than the text of `value` on one line: texts with an eighth more for escapes,
// numbers at their widest, each member's separators. One walk, without recursion (documents
// may nest deeply); a container reached twice counts twice, as it is written twice, but one
// reached inside itself ends the walk: the writer refuses it at once, so the estimate must not
// go round the circle. Reserved room that goes unused is never touched, so it costs no memory;
// room short of the text only grows the string once more.
size_t text_size(const Value& value, const DumpOptions& options, size_t level) {
    constexpr size_t kLimit = size_t{1} << 32;  // a hint, not a bound: past this the string grows
    const size_t indent = options.indent < 0 ? 0 : static_cast<size_t>(options.indent);
    auto text = [](const std::string& s) { return s.size() + s.size() / 8 + 2; };
    size_t bytes = 64;
    // A null value marks the end of the innermost open container.
    std::vector<std::pair<const Value*, size_t>> pending{{&value, level}};
    std::vector<const void*> open;
    auto enter = [&](const void* container) {
        if (std::find(open.begin(), open.end(), container) != open.end()) return false;
        open.push_back(container);
        pending.push_back({nullptr, 0});
        return true;
    };
    while (!pending.empty() && bytes < kLimit) {
        const auto [v, level] = pending.back();
        pending.pop_back();
        if (!v) {
            open.pop_back();
            continue;
        }
        switch (v->kind()) {
            case Value::Kind::Null:
            case Value::Kind::Bool: bytes += 5; break;
            case Value::Kind::Int:
            case Value::Kind::Float: bytes += 24; break;
            case Value::Kind::Text: bytes += text(v->as_text()); break;
            case Value::Kind::Date:
            case Value::Kind::DateTime: bytes += 40; break;
            case Value::Kind::List:
                if (!enter(&v->as_list())) return std::min(bytes, kLimit);
                bytes += 2 + (indent * level + 1);
                for (const Value& item : v->as_list()) {
                    bytes += 2 + indent * (level + 1);
                    pending.push_back({&item, level + 1});
                }
                break;
            case Value::Kind::Map:
                if (!enter(&v->as_map())) return std::min(bytes, kLimit);
                bytes += 2 + (indent * level + 1);
                for (const auto& [key, item] : v->as_map()) {
                    bytes += text(key) + 4 + indent * (level + 1);
                    pending.push_back({&item, level + 1});
                }
                break;
        }
    }
    return std::min(bytes, kLimit);
}

// The pieces of a text written side by side: the writer of the whole writes the pieces between
// the runs of items it hands over here; the runs are written by threads, each into its piece.
class Splitter {
public:
    Splitter(const DumpOptions& options, unsigned threads) : options_(options), threads_(std::max(threads, 1u)) {
        pieces_.emplace_back();
    }

    std::string& current() { return pieces_.back(); }

    // Runs long enough to give each thread several, so that uneven items even out.
    size_t run_length(size_t items) const { return std::max<size_t>(16, items / (size_t{threads_} * 4) + 1); }

    // Items [from, to) of `items` go into a piece of their own; what comes after them into a
    // new piece, returned.
    std::string& hand_over(const List& items, size_t from, size_t to, int level, std::vector<const void*> open) {
        jobs_.push_back({&items, from, to, level, std::move(open), &pieces_.emplace_back()});
        return pieces_.emplace_back();
    }

    // Writes the runs handed over, on up to `threads` threads (this one included); the first
    // error any of them met is raised here.
    std::vector<std::string> finish() {
        aio::run_side_by_side(jobs_.size(), threads_, [this](size_t i) { write(jobs_[i]); });
        std::vector<std::string> pieces;
        for (auto& piece : pieces_) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
        }
        return pieces;
    }

private:
    struct Job {
        const List* items;
        size_t from, to;
        int level;
        std::vector<const void*> open;
        std::string* piece;
    };

    void write(const Job& job) {
        size_t room = 64;
        for (size_t i = job.from; i < job.to; ++i)
            room += text_size((*job.items)[i], options_, static_cast<size_t>(job.level) + 1);
        job.piece->reserve(room);
        Writer writer(options_, *job.piece, job.open);
        writer.items(*job.items, job.from, job.to, job.level);
        writer.finish();
    }

    const DumpOptions& options_;
    const unsigned threads_;
    std::deque<std::string> pieces_;  // a deque: pieces stay where they are as more are added
    std::vector<Job> jobs_;
};

void Writer::split(const List& items, int level) {
    const size_t run = splitter_->run_length(items.size());
    const std::vector<const void*> open = open_containers();
    for (size_t from = 0; from < items.size(); from += run) {
        finish();
        out_ = &splitter_->hand_over(items, from, std::min(items.size(), from + run), level, open);
        used_ = 0;
    }
}

}  // namespace

std::vector<std::string> dumps_in_pieces(const Value& value, const DumpOptions& options, unsigned threads) {
    Splitter splitter(options, threads);
    Writer writer(options, splitter.current());
    writer.split_with(&splitter);
    writer.value(value, 0);
    writer.finish();
    return splitter.finish();
}

std::string dumps(const Value& value, const DumpOptions& options) {
    std::string out;
    // Reserved once: a whole result of 100k sections otherwise grows its ~60 MB a doubling at a
    // time, each a copy and fresh pages.
    out.reserve(text_size(value, options));
    Writer writer(options, out);
    writer.value(value, 0);
    writer.finish();
    return out;
}

}  // namespace runtime::json
