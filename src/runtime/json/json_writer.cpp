// Value to JSON text, laid out as the runtime's json.dumps lays it out.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/json/json_string.hpp"
#include "runtime/text/format.hpp"
#include "runtime/value/value_text.hpp"

namespace runtime::json {

namespace {

// Writes into an empty string with capacity reserved ahead (see text_size): the bytes past
// `used_` are room, so that a literal or separator seldom grows the string and never cuts it;
// it is cut to size at the end.
class Writer {
public:
    Writer(const DumpOptions& options, std::string& out) : options_(options), out_(out), used_(0) {}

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
            case Value::Kind::Text: put_json_string(out_, used_, v.as_text(), options_.ensure_ascii); return;
            case Value::Kind::Date:
            case Value::Kind::DateTime:
                if (!options_.text_form)
                    throw TypeError(text::format("Object of type {} is not JSON serializable", type_name(v)));
                put_json_string(out_, used_, str(v), options_.ensure_ascii);
                return;
            case Value::Kind::List: return list(v, level);
            case Value::Kind::Map: return map(v, level);
        }
    }

    // Cuts the string to what was written.
    void finish() { out_.resize(used_); }

private:
    void put(std::string_view s) {
        if (out_.size() - used_ < s.size()) grow_room(out_, used_, s.size());
        std::memcpy(out_.data() + used_, s.data(), s.size());
        used_ += s.size();
    }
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
        if (out_.size() - used_ < blanks) grow_room(out_, used_, blanks);
        std::memset(out_.data() + used_, ' ', blanks);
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
        for (size_t i = 0; i < items.size(); ++i) {
            separator(i == 0, level + 1);
            value(items[i], level + 1);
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
            put_json_string(out_, used_, key, options_.ensure_ascii);
            put(options_.compact && options_.indent < 0 ? ":" : ": ");
            value(item, level + 1);
        }
        if (options_.indent >= 0) newline(level);
        put('}');
        leave();
    }

    const DumpOptions& options_;
    std::string& out_;
    size_t used_;
    // The containers being written, outermost first: the first levels without an allocation.
    static constexpr size_t kInline = 16;
    std::array<const void*, kInline> inline_{};
    std::vector<const void*> deeper_;
    size_t depth_ = 0;
};

// A little more than the text of `value` on one line: texts with an eighth more for escapes,
// numbers at their widest, each member's separators. One walk, without recursion (documents
// may nest deeply); a container reached twice counts twice, as it is written twice. Reserved
// room that goes unused is never touched, so it costs no memory; room short of the text only
// grows the string once more.
size_t text_size(const Value& value, const DumpOptions& options) {
    constexpr size_t kLimit = size_t{1} << 32;  // a hint, not a bound: past this the string grows
    const size_t indent = options.indent < 0 ? 0 : static_cast<size_t>(options.indent);
    auto text = [](const std::string& s) { return s.size() + s.size() / 8 + 2; };
    size_t bytes = 64;
    std::vector<std::pair<const Value*, size_t>> pending{{&value, 0}};
    while (!pending.empty() && bytes < kLimit) {
        const auto [v, level] = pending.back();
        pending.pop_back();
        switch (v->kind()) {
            case Value::Kind::Null:
            case Value::Kind::Bool: bytes += 5; break;
            case Value::Kind::Int:
            case Value::Kind::Float: bytes += 24; break;
            case Value::Kind::Text: bytes += text(v->as_text()); break;
            case Value::Kind::Date:
            case Value::Kind::DateTime: bytes += 40; break;
            case Value::Kind::List:
                bytes += 2 + (indent * level + 1);
                for (const Value& item : v->as_list()) {
                    bytes += 2 + indent * (level + 1);
                    pending.push_back({&item, level + 1});
                }
                break;
            case Value::Kind::Map:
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

}  // namespace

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
