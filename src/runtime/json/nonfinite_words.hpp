#pragma once
// The JSON reader's one extension, as the runtime's reader has it: the bare words NaN, Infinity
// and -Infinity stand for those floats. Boost.JSON refuses them, so each piece of a document is
// scanned before it is parsed. Used only by the JSON reader.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::json::detail {

class NonFiniteWords {
public:
    // The piece to parse in place of `piece`: the same view when it holds no such word outside
    // texts, else a copy (valid until the next call) where each word is overwritten by a number
    // of the same length, so error positions stay right. Pieces come in document order and never
    // cut a word; one at the very end of a piece counts only in the `last` one, which the parser
    // must be told is the last so that it reports a number there from the piece itself.
    std::string_view scan(std::string_view piece, bool last);

    // For a number the parser reports whole from the current piece, given its text: the float a
    // word stood for there, or nothing for a number of the document's own.
    std::optional<double> number_at(const char* text) noexcept;

private:
    void overwrite(std::string_view piece, size_t at, bool last);

    // Inside a text, and right after a backslash in one, where the previous piece ended.
    bool in_string_ = false;
    bool escaped_ = false;
    char before_ = ' ';  // the byte before the current piece
    struct Placed {
        const char* text;
        double value;
    };
    std::vector<Placed> placed_;  // in document order
    size_t next_ = 0;
    std::string copy_;
};

}  // namespace runtime::json::detail
