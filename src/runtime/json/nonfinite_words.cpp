#include "runtime/json/nonfinite_words.hpp"

#include <array>
#include <cstdint>
#include <limits>

namespace runtime::json::detail {

namespace {

// What ends a bare token: JSON's blanks and punctuation (a quote only in documents the parser
// refuses anyway).
bool ends_token(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r':
        case ',': case ':': case '[': case ']': case '{': case '}': case '"':
            return true;
        default:
            return false;
    }
}

struct Word {
    std::string_view text;
    std::string_view number;  // same length, a valid JSON number
    double value;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Word kNaN{"NaN", "0.0", std::numeric_limits<double>::quiet_NaN()};
constexpr Word kInfinity{"Infinity", "0.000000", kInf};
constexpr Word kMinusInfinity{"-Infinity", "-0.000000", -kInf};

enum : uint8_t { kPlain, kQuote, kBackslash, kInitial };
constexpr auto kKinds = [] {
    std::array<uint8_t, 256> kinds{};
    kinds['"'] = kQuote;
    kinds['\\'] = kBackslash;
    kinds['N'] = kInitial;
    kinds['I'] = kInitial;
    return kinds;
}();

}  // namespace

std::string_view NonFiniteWords::scan(std::string_view piece, bool last) {
    placed_.clear();
    next_ = 0;
    copy_.clear();
    const size_t size = piece.size();
    size_t at = 0;
    if (escaped_ && size) {
        escaped_ = false;
        at = 1;
    }
    // One pass, most bytes decided by one table look-up.
    for (; at < size; ++at) {
        const uint8_t kind = kKinds[static_cast<unsigned char>(piece[at])];
        if (kind == kPlain) continue;
        if (kind == kQuote) {
            in_string_ = !in_string_;
        } else if (in_string_) {
            if (kind == kBackslash && ++at == size) escaped_ = true;
        } else if (kind == kInitial) {
            // Outside texts only a word, or a document the parser refuses, holds a capital N or I.
            overwrite(piece, at, last);
        }
    }
    if (size) before_ = piece.back();
    if (copy_.empty()) return piece;
    // The parser reads the copy: the places noted are in it.
    for (Placed& p : placed_) p.text = copy_.data() + (p.text - piece.data());
    return copy_;
}

void NonFiniteWords::overwrite(std::string_view piece, size_t at, bool last) {
    const Word* word = &(piece[at] == 'N' ? kNaN : kInfinity);
    if (word == &kInfinity && at > 0 && piece[at - 1] == '-') {
        word = &kMinusInfinity;
        --at;
    }
    const char before = at > 0 ? piece[at - 1] : before_;
    const size_t after = at + word->text.size();
    if (!ends_token(before) || piece.substr(at, word->text.size()) != word->text) return;
    if (after < piece.size() ? !ends_token(piece[after]) : !last) return;
    if (copy_.empty()) copy_.assign(piece);
    copy_.replace(at, word->number.size(), word->number);
    placed_.push_back({piece.data() + at, word->value});
}

std::optional<double> NonFiniteWords::number_at(const char* text) noexcept {
    if (next_ >= placed_.size() || placed_[next_].text != text) return std::nullopt;
    return placed_[next_++].value;
}

}  // namespace runtime::json::detail
