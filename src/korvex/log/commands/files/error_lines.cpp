#include "korvex/log/commands/files/error_lines.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvex/log/commands/files/file_window.hpp"
#include "korvex/log/commands/files/window_io.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands {

using namespace window_io;

namespace {

constexpr bool is_word(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Whether a marking match starts at `at` in the line [begin, end).
bool error_at(const char* begin, const char* end, const char* at) {
    if (*at == '-') {
        // "-[0-3]-[A-Z]+: ": the capitals run as far as they go, then ": ".
        if (end - at < 6 || at[1] < '0' || at[1] > '3' || at[2] != '-') return false;
        const char* p = at + 3;
        while (p < end && is_upper(*p)) ++p;
        return p > at + 3 && end - p >= 2 && p[0] == ':' && p[1] == ' ';
    }
    if (!is_word(*at) || (at > begin && is_word(at[-1]))) return false;
    // A whole word: no word byte before or after it. None of the words is longer than 9 bytes.
    const char* p = at;
    while (p < end && is_word(*p) && p - at <= 9) ++p;
    if (p < end && is_word(*p)) return false;
    const std::string_view word(at, static_cast<size_t>(p - at));
    return word == "ERROR" || word == "FAIL" || word == "FAILED" || word == "FAILURE" || word == "Traceback";
}

// The first position in [p, end) where error_at may hold: "-?-", "ER", "FA" or "Tr" starts
// there. Reads up to 2 bytes past `end` (the caller's buffer has them).
const char* next_candidate(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i dash = _mm_set1_epi8('-');
    const __m128i big_e = _mm_set1_epi8('E'), big_r = _mm_set1_epi8('R');
    const __m128i big_f = _mm_set1_epi8('F'), big_a = _mm_set1_epi8('A');
    const __m128i big_t = _mm_set1_epi8('T'), small_r = _mm_set1_epi8('r');
    for (; end - p >= 16; p += 16) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        const __m128i tag = _mm_and_si128(_mm_cmpeq_epi8(b0, dash), _mm_cmpeq_epi8(b2, dash));
        const __m128i error = _mm_and_si128(_mm_cmpeq_epi8(b0, big_e), _mm_cmpeq_epi8(b1, big_r));
        const __m128i fail = _mm_and_si128(_mm_cmpeq_epi8(b0, big_f), _mm_cmpeq_epi8(b1, big_a));
        const __m128i trace = _mm_and_si128(_mm_cmpeq_epi8(b0, big_t), _mm_cmpeq_epi8(b1, small_r));
        const int bits = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(tag, error), _mm_or_si128(fail, trace)));
        if (bits) return p + __builtin_ctz(static_cast<unsigned>(bits));
    }
#endif
    for (; p < end; ++p) {
        if ((p[0] == '-' && p[2] == '-') || (p[0] == 'E' && p[1] == 'R') || (p[0] == 'F' && p[1] == 'A') ||
            (p[0] == 'T' && p[1] == 'r'))
            return p;
    }
    return end;
}

// How a line page shows a line longer than kMaxLineBytes, judged: its first kMaxLineBytes bytes
// and the cut marker. (The page also leaves out a character cut there; no such byte is part of
// a word or a tag, so keeping it changes nothing.)
bool marks_cut_line(const char* line) {
    std::string shown(line, kMaxLineBytes);
    shown += kLineCutMarker;
    return marks_error(shown);
}

constexpr size_t kScanChunk = size_t{1} << 20;
// Past the window's last byte the line it ends in is read in smaller steps.
constexpr size_t kTailChunk = size_t{64} << 10;
constexpr size_t kPad = 16;

// What the search of one buffer of whole lines found.
struct Found {
    enum { None, Hit, PastWindow } what = None;
    const char* line = nullptr;  // the start of the marked line
};

// The first marked line among the whole lines [begin, end) (`end` just past a line feed, 2
// readable bytes after it). `past` is where lines stop belonging to the window.
Found search_lines(const char* begin, const char* end, const char* past) {
    const char* line = begin;  // the line holding the current candidate: [line, line_end)
    const char* line_end = begin;
    const char* next_line = begin;
    bool long_line = false;  // judged whole when its first candidate came
    for (const char* at = next_candidate(begin, end); at < end; at = next_candidate(at + 1, end)) {
        if (at >= next_line) {
            const char* feed = static_cast<const char*>(::memrchr(next_line, '\n', static_cast<size_t>(at - next_line)));
            line = feed ? feed + 1 : next_line;
            if (line >= past) return {Found::PastWindow};
            line_end = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
            next_line = line_end + 1;
            long_line = static_cast<size_t>(next_line - line) > kMaxLineBytes;
            if (long_line && marks_cut_line(line)) return {Found::Hit, line};
        }
        if (!long_line && error_at(line, line_end, at)) return {Found::Hit, line};
    }
    return {};
}

}  // namespace

bool marks_error(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    for (const char* p = begin; p < end; ++p) {
        if (*p == '-') {
            if (error_at(begin, end, p)) return true;
        } else if (is_word(*p)) {
            if (error_at(begin, end, p)) return true;
            while (p + 1 < end && is_word(p[1])) ++p;
        }
    }
    return false;
}

std::optional<ErrorLine> first_error_line(const runtime::fs::FileAt& file, int64_t log_start, int64_t log_size) {
    require_not_negative(log_start, "log_start");
    const std::string& path = file.shown();
    struct stat st {};
    const auto fd = file.open_read(&st);
    const int64_t file_end = static_cast<int64_t>(st.st_size);
    // Lines that start this far into the window or later are not the window's.
    const int64_t bound = log_size > 0 ? log_size : INT64_MAX;
    // The line being read is kept at the front (at most kMaxLineBytes of it), a chunk after it;
    // grown as reads need it, so a small window costs little.
    std::vector<char> buf;
    size_t kept = 0;
    bool skipping = false;  // inside a line longer than kMaxLineBytes, judged already
    int64_t line = 0;       // the index of the line at the front
    int64_t pos = log_start;
    for (;;) {
        const int64_t left = bound - (pos - log_start);
        // Never more than the file holds (as it was when opened).
        const int64_t step = std::min<int64_t>(left > 0 ? std::min<int64_t>(left, kScanChunk) : kTailChunk,
                                               std::max<int64_t>(file_end - pos, 0));
        const size_t want = static_cast<size_t>(step);
        if (buf.size() < kept + want + kPad) buf.resize(kept + want + kPad);
        const size_t n = pread_full(fd.get(), buf.data() + kept, want, pos, path);
        if (n == 0) break;
        const int64_t front = pos - log_start - static_cast<int64_t>(kept);  // the window offset of buf[0]
        pos += static_cast<int64_t>(n);
        const char* begin = buf.data();
        const char* end = begin + kept + n;
        const auto offset_of = [&](const char* p) { return front + (p - begin); };
        const char* p = begin;
        if (skipping) {
            const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!feed) continue;
            skipping = false;
            ++line;
            p = feed + 1;
        }
        const char* feed = p < end ? static_cast<const char*>(::memrchr(p, '\n', static_cast<size_t>(end - p))) : nullptr;
        const char* whole = feed ? feed + 1 : p;
        // Where lines stop belonging to the window (one past `end`: not in this buffer).
        const int64_t room = bound - front;
        const char* past = room <= 0 ? begin : room < end - begin ? begin + room : end + 1;
        const Found found = search_lines(p, whole, past);
        if (found.what == Found::Hit) return ErrorLine{line + count_feeds(p, found.line), offset_of(found.line)};
        if (found.what == Found::PastWindow || whole >= past) return std::nullopt;
        line += count_feeds(p, whole);
        // The line that goes on in the next chunk: kept, or judged now when too long to keep.
        const size_t rest = static_cast<size_t>(end - whole);
        if (rest > kMaxLineBytes) {
            if (marks_cut_line(whole)) return ErrorLine{line, offset_of(whole)};
            skipping = true;
            kept = 0;
        } else {
            std::memmove(buf.data(), whole, rest);
            kept = rest;
        }
    }
    // A last line without line feed.
    if (kept > 0 && marks_error(std::string_view(buf.data(), kept))) {
        return ErrorLine{line, pos - log_start - static_cast<int64_t>(kept)};
    }
    return std::nullopt;
}

}  // namespace korvex::log::commands
