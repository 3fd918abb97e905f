// JSON text to Value on Boost.JSON's push parser: containers are built in place, no
// intermediate DOM.
#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/fs/mapped_file.hpp"
#include "runtime/json/json.hpp"
#include "runtime/json/nonfinite_words.hpp"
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

    Builder(detail::NonFiniteWords& words, LoadTap* tap) : words_(words), tap_(tap) {}

    Value take() { return std::move(root_); }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        open(false);
        return true;
    }
    bool on_array_end(size_t, bj::error_code&) {
        close();
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        open(true);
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
        if (text_.empty()) {
            put(Value(std::string(s.data(), s.size())));
        } else {
            text_.append(s.data(), s.size());
            put(Value(std::move(text_)));
            text_.clear();
        }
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

    bool on_number_part(bj::string_view s, bj::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(int64_t i, bj::string_view s, bj::error_code&) {
        put_number(Value(i), s);
        return true;
    }
    // Integers past int64 become the nearest float: the runtime would hold them exactly, but
    // no document we read carries such numbers, and a float keeps the magnitude.
    bool on_uint64(uint64_t u, bj::string_view s, bj::error_code&) {
        put_number(Value(static_cast<double>(u)), s);
        return true;
    }
    // Boost.JSON 1.81 rounds some decimals to a neighbouring double (15953.862697246313 reads as
    // ...312), so the text is read again, exactly; a number past the double range keeps Boost's
    // infinity or zero, as the runtime reads it.
    bool on_double(double d, bj::string_view s, bj::error_code&) {
        std::string_view text(s.data(), s.size());
        if (!number_.empty()) text = number_.append(text);
        double exact = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
        if (ec == std::errc() && end == text.data() + text.size()) d = exact;
        put_number(Value(d), s);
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
    // `last_part`: the number's text, or its last part when it was split between pieces (a
    // word never is).
    void put_number(Value v, bj::string_view last_part) {
        if (number_.empty()) {
            if (auto word = words_.number_at(last_part.data())) v = Value(*word);
        }
        number_.clear();
        put(std::move(v));
    }

    // The members of every open container wait in `slots_` (keys empty for lists) and become
    // a list or map, sized exactly, when it closes: no growth slack in the loaded document.
    struct Frame {
        bool is_map;
        LoadTap::Place place;
        size_t start;
        std::string key;  // the key this container goes under in its parent map
    };

    void open(bool is_map) {
        LoadTap::Place place = LoadTap::kElsewhere;
        if (tap_) {
            place = frames_.empty() ? LoadTap::kRoot
                                    : tap_->place_of(frames_.back().place, frames_.back().is_map, key_, !is_map);
        }
        frames_.push_back({is_map, place, slots_.size(), std::move(key_)});
        key_.clear();
    }

    void close() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        Value container = frame.is_map ? Value::new_map(slots_.size() - frame.start) : Value::new_list();
        fill_container(container, slots_, frame.start);
        if (frame.place == LoadTap::kItems) tap_->take(LoadTap::Part::ItemsEnd, container);
        if (frame.place == LoadTap::kWhole) tap_->take(LoadTap::Part::Whole, container);
        key_ = std::move(frame.key);
        put(std::move(container));
    }

    void put(Value v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return;
        }
        if (frames_.back().place == LoadTap::kItems) {
            tap_->take(LoadTap::Part::Item, std::move(v));
            v = Value();
        }
        slots_.emplace_back(std::move(key_), std::move(v));
        key_.clear();
    }

    detail::NonFiniteWords& words_;
    LoadTap* tap_;
    std::string number_;  // the leading parts of a number split between pieces
    Value root_;
    std::vector<Frame> frames_;
    std::vector<Map::Entry> slots_;
    std::string key_;
    std::string text_;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `end`, or the start of a bare token that `end` would cut and that may be a non-finite word.
size_t before_split_word(std::string_view all, size_t pos, size_t end) {
    if (end >= all.size()) return end;
    size_t start = end;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    while (start > pos + 1 && end - start < 9 && letter(all[start - 1])) --start;
    if (start > pos + 1 && all[start - 1] == '-') --start;
    if (start == end) return end;
    std::string_view token = all.substr(start, 9);
    for (std::string_view word : {"NaN", "Infinity", "-Infinity"})
        if (token.starts_with(word)) return start;
    return end;
}

// Feeds a document to the parser piece by piece; positions in errors count from its start.
class Reader {
public:
    explicit Reader(LoadTap* tap = nullptr) : parser_(options(), words_, tap) {}

    // `last`: no piece follows (a number at the very end of it is whole).
    void feed(std::string_view piece, bool last) {
        size_t used = 0;
        if (!done_) {
            piece = words_.scan(piece, last);
            bj::error_code ec;
            used = parser_.write_some(!last, piece.data(), piece.size(), ec);
            if (ec) fail(ec, offset_ + used);
            done_ = parser_.done();
        }
        // After the document only blanks may follow.
        for (size_t i = used; done_ && i < piece.size(); ++i)
            if (!blank(piece[i])) throw ValueError(text::format("Extra data: char {}", offset_ + i));
        offset_ += piece.size();
    }

    Value finish() {
        if (!done_) {
            bj::error_code ec;
            parser_.write_some(false, "", 0, ec);
            if (ec) fail(ec, offset_);
        }
        return parser_.handler().take();
    }

private:
    static bj::parse_options options() {
        bj::parse_options o;
        o.max_depth = kMaxDepth;
        return o;
    }

    [[noreturn]] static void fail(const bj::error_code& ec, size_t at) {
        if (ec == bj::error::too_deep)
            throw ValueError(text::format("JSON nesting deeper than {} levels at char {}", kMaxDepth, at));
        throw ValueError(text::format("invalid JSON: {} at char {}", ec.message(), at));
    }

    detail::NonFiniteWords words_;
    bj::basic_parser<Builder> parser_;
    size_t offset_ = 0;
    bool done_ = false;
};

// Pieces of a mapped file are checked and parsed in turn, then released, so the file's pages
// and the document built from them are not resident at the same time in full.
constexpr size_t kPieceBytes = size_t{4} << 20;

}  // namespace

Value loads(std::string_view text) {
    Reader reader;
    reader.feed(text, true);
    return reader.finish();
}

Value load_file(const fs::FileAt& file) { return load_file(file, nullptr); }

Value load_file(const fs::FileAt& file, LoadTap* tap) {
    fs::MappedFile mapped(file);
    std::string_view all = mapped.view();
    Reader reader(tap);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = std::min(all.size(), pos + kPieceBytes);
        // Keep a UTF-8 sequence whole within one piece.
        for (int k = 0; k < 3 && end < all.size() && end > pos + 1 &&
                        (static_cast<unsigned char>(all[end]) & 0xC0) == 0x80;
             ++k)
            --end;
        // Keep a word such as NaN whole within one piece too (numbers may be split).
        end = before_split_word(all, pos, end);
        std::string_view piece = all.substr(pos, end - pos);
        text::check_utf8(piece, pos);
        reader.feed(piece, end == all.size());
        mapped.release(pos, end);
        pos = end;
    }
    return reader.finish();
}

}  // namespace runtime::json
