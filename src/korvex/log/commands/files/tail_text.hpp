#pragma once
// Text pieces of a growing file: line ends made "\n" across reads, and characters cut by the
// end of a read held back until the rest arrives.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korvex::log::commands {

// The bytes at the end of `text` that begin a UTF-8 character without completing it (0-3).
inline size_t incomplete_utf8_suffix(std::string_view text) {
    size_t n = text.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        auto b = static_cast<unsigned char>(text[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back for the lead
        size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return want > back ? back : 0;
    }
    return 0;
}

// Turns "\r\n" and a lone "\r" into "\n" for text that arrives in pieces: a "\r" at the end of
// one piece waits for the next to tell which of the two it is.
class LineEndNormaliser {
public:
    void feed(std::string_view piece, std::string& out) {
        if (!cr_pending_ && piece.find('\r') == std::string_view::npos) {
            out.append(piece);  // the usual case: plain "\n" text
            return;
        }
        for (char c : piece) {
            if (cr_pending_) {
                cr_pending_ = false;
                out.push_back('\n');
                if (c == '\n') continue;
            }
            if (c == '\r') {
                cr_pending_ = true;
            } else {
                out.push_back(c);
            }
        }
    }
    // At the end of the text a waiting "\r" is a line end of its own.
    void finish(std::string& out) {
        if (std::exchange(cr_pending_, false)) out.push_back('\n');
    }

private:
    bool cr_pending_ = false;
};

}  // namespace korvex::log::commands
