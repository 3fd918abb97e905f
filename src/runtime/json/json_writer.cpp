// Value to JSON text, laid out as the runtime's json.dumps lays it out.
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/json/json_string.hpp"
#include "runtime/text/format.hpp"
#include "runtime/value/value_text.hpp"

namespace runtime::json {

namespace {

class Writer {
public:
    explicit Writer(const DumpOptions& options) : options_(options) {}

    void value(std::string& out, const Value& v, int level) {
        switch (v.kind()) {
            case Value::Kind::Null: out += "null"; return;
            case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
            case Value::Kind::Int: out += std::to_string(v.as_int()); return;
            case Value::Kind::Float: {
                double d = v.as_float();
                out += std::isfinite(d) ? float_repr(d) : "null";
                return;
            }
            case Value::Kind::Text: append_json_string(out, v.as_text(), options_.ensure_ascii); return;
            case Value::Kind::Date:
            case Value::Kind::DateTime:
                if (!options_.text_form)
                    throw TypeError(text::format("Object of type {} is not JSON serializable", type_name(v)));
                append_json_string(out, str(v), options_.ensure_ascii);
                return;
            case Value::Kind::List: return list(out, v, level);
            case Value::Kind::Map: return map(out, v, level);
        }
    }

private:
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
    void separator(std::string& out, bool first, int level) {
        if (options_.indent < 0) {
            if (!first) out += options_.compact ? "," : ", ";
            return;
        }
        if (!first) out += ',';
        newline(out, level);
    }
    void newline(std::string& out, int level) {
        out += '\n';
        out.append(static_cast<size_t>(options_.indent) * static_cast<size_t>(level), ' ');
    }

    void list(std::string& out, const Value& v, int level) {
        const List& items = v.as_list();
        if (items.empty()) {
            out += "[]";
            return;
        }
        enter(&items);
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            separator(out, i == 0, level + 1);
            value(out, items[i], level + 1);
        }
        if (options_.indent >= 0) newline(out, level);
        out += ']';
        leave();
    }

    void map(std::string& out, const Value& v, int level) {
        const Map& entries = v.as_map();
        if (entries.empty()) {
            out += "{}";
            return;
        }
        enter(&entries);
        out += '{';
        bool first = true;
        for (const auto& [key, item] : entries) {
            separator(out, first, level + 1);
            first = false;
            append_json_string(out, key, options_.ensure_ascii);
            out += options_.compact && options_.indent < 0 ? ":" : ": ";
            value(out, item, level + 1);
        }
        if (options_.indent >= 0) newline(out, level);
        out += '}';
        leave();
    }

    const DumpOptions& options_;
    // The containers being written, outermost first: the first levels without an allocation.
    static constexpr size_t kInline = 16;
    std::array<const void*, kInline> inline_{};
    std::vector<const void*> deeper_;
    size_t depth_ = 0;
};

// Room for a map's or list's text values and a little more: a page answer then grows its
// buffer once instead of step by step.
size_t size_hint(const Value& value) {
    size_t bytes = 64;
    auto add = [&bytes](const Value& item) {
        if (item.is_text()) bytes += item.as_text().size() + item.as_text().size() / 8 + 16;
    };
    if (value.kind() == Value::Kind::Map) {
        for (const auto& [key, item] : value.as_map()) add(item);
    } else if (value.kind() == Value::Kind::List) {
        for (const auto& item : value.as_list()) add(item);
    } else {
        add(value);
    }
    return bytes;
}

}  // namespace

std::string dumps(const Value& value, const DumpOptions& options) {
    std::string out;
    out.reserve(size_hint(value));
    Writer(options).value(out, value, 0);
    return out;
}

}  // namespace runtime::json
