// JSON text to Value on Boost.JSON's push parser: containers are built in place, no
// intermediate DOM.
#include <boost/json/basic_parser_impl.hpp>

#include <vector>

#include "runtime/error.hpp"
#include "runtime/fs/read_file.hpp"
#include "runtime/json/json.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/utf8.hpp"

namespace runtime::json {

namespace {

namespace bj = boost::json;

// Deep enough for any real document; the parser recurses per level, and this bound keeps it
// well inside a worker thread's stack even under the sanitizers.
constexpr size_t kMaxDepth = 10000;

class Builder {
public:
    static constexpr size_t max_array_size = static_cast<size_t>(-1);
    static constexpr size_t max_object_size = static_cast<size_t>(-1);
    static constexpr size_t max_string_size = static_cast<size_t>(-1);
    static constexpr size_t max_key_size = static_cast<size_t>(-1);

    Value take() { return std::move(root_); }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        open(Value::new_list());
        return true;
    }
    bool on_array_end(size_t, bj::error_code&) {
        close();
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        open(Value::new_map());
        return true;
    }
    bool on_object_end(size_t, bj::error_code&) {
        close();
        return true;
    }

    bool on_string_part(bj::string_view s, size_t, bj::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, size_t, bj::error_code&) {
        text_.append(s.data(), s.size());
        put(Value(std::move(text_)));
        text_.clear();
        return true;
    }
    bool on_key_part(bj::string_view s, size_t, bj::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, size_t, bj::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }

    bool on_number_part(bj::string_view, bj::error_code&) { return true; }
    bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
        put(Value(i));
        return true;
    }
    // Integers past int64 become the nearest float: the runtime would hold them exactly, but
    // no document we read carries such numbers, and a float keeps the magnitude.
    bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
        put(Value(static_cast<double>(u)));
        return true;
    }
    bool on_double(double d, bj::string_view, bj::error_code&) {
        put(Value(d));
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        put(Value(b));
        return true;
    }
    bool on_null(bj::error_code&) {
        put(Value());
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    struct Frame {
        Value container;
        std::string key;  // for maps: the key the next value goes under
    };

    void open(Value container) {
        // The container is linked into its parent now, so a duplicate key keeps its first place.
        put(container);
        stack_.push_back({std::move(container), std::move(key_)});
        key_.clear();
    }
    void close() { stack_.pop_back(); }

    void put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Value& top = stack_.back().container;
        if (top.is_list()) {
            top.as_list().push_back(std::move(v));
        } else {
            top.as_map().set(key_, std::move(v));
            key_.clear();
        }
    }

    Value root_;
    std::vector<Frame> stack_;
    std::string key_;
    std::string text_;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Value loads(std::string_view text) {
    bj::parse_options options;
    options.max_depth = kMaxDepth;
    bj::basic_parser<Builder> parser(options);
    bj::error_code ec;
    size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        if (ec == bj::error::too_deep)
            throw ValueError(text::format("JSON nesting deeper than {} levels at char {}", kMaxDepth, used));
        throw ValueError(text::format("invalid JSON: {} at char {}", ec.message(), used));
    }
    while (used < text.size() && blank(text[used])) ++used;
    if (used != text.size()) throw ValueError(text::format("Extra data: char {}", used));
    return parser.handler().take();
}

Value load_file(const std::string& path) {
    std::string data = fs::read_file(path);
    text::check_utf8(data);
    return loads(data);
}

}  // namespace runtime::json
