#include "korvex/log/commands/files/file_window.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvex/log/commands/files/utf8_text.hpp"
#include "korvex/log/commands/files/window_io.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace window_io {

size_t pread_full(int fd, char* out, size_t n, int64_t pos, const std::string& path) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(pos + static_cast<int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            runtime::raise_os_error(path, errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void require_not_negative(int64_t value, const char* name) {
    if (value < 0) throw runtime::ValueError(runtime::text::format("{} must not be negative: {}", name, value));
}

// 16 bytes a step, per-byte counters summed before they can wrap.
int64_t count_feeds(const char* p, const char* end) {
    int64_t feeds = 0;
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i counters = zero;
        const ptrdiff_t steps = std::min<ptrdiff_t>((end - p) / 16, 255);
        for (ptrdiff_t i = 0; i < steps; ++i, p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, feed));
        }
        const __m128i sums = _mm_sad_epu8(counters, zero);
        feeds += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    return feeds + std::count(p, end, '\n');
}

}  // namespace window_io

using namespace window_io;

namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

namespace {

// Fills `page` with [log_start + offset, +amount) of the open file `fd` of `size` bytes. Without
// `nowait` the read may block; with it, false when the bytes are not all in memory (or the
// read fails), and the caller reads again elsewhere.
bool fill_byte_page(BytePage& page, int fd, int64_t size, const std::string& path, int64_t log_start, int64_t offset,
                    int64_t limit, bool nowait) {
    int64_t amount = (offset == 0 && limit == 0) ? page.count : std::min(limit, page.count - offset);
    amount = std::min(amount, kMaxPageBytes);
    int64_t pos = 0;
    if (__builtin_add_overflow(log_start, offset, &pos)) return true;  // past any file's end
    // Never allocate past the end of the file, whatever the window claims.
    const int64_t available = std::max<int64_t>(0, size - pos);
    amount = std::min(amount, available);
    // Up to 3 bytes more, to finish a character that starts inside the page.
    std::string raw(static_cast<size_t>(std::min<int64_t>(amount + 3, available)), '\0');
    if (nowait) {
        if (raw.empty()) return true;
        iovec into{raw.data(), raw.size()};
        ssize_t got;
        do {
            got = ::preadv2(fd, &into, 1, static_cast<off_t>(pos), RWF_NOWAIT);
        } while (got < 0 && errno == EINTR);
        if (got < 0 || static_cast<size_t>(got) != raw.size()) return false;
    } else {
        raw.resize(pread_full(fd, raw.data(), raw.size(), pos, path));
    }
    // The text is cut out of the read buffer in place: no copy of the page.
    const auto [first, length] =
        utf8_page_span(raw, static_cast<size_t>(std::min<int64_t>(amount, static_cast<int64_t>(raw.size()))), pos > 0);
    raw.resize(first + length);
    raw.erase(0, first);
    page.text = std::move(raw);
    return true;
}

// Checks a page's arguments and sets its count: the window's size, or the whole file's
// (`whole_file_size()`, asked only then). False when `offset` is past the window: the page is whole
// without a read.
template <class FileSize>
bool start_byte_page(BytePage& page, int64_t log_start, int64_t log_size, int64_t offset, int64_t limit,
                     FileSize whole_file_size) {
    require_not_negative(offset, "offset");
    require_not_negative(limit, "limit");
    page = BytePage{log_size > 0 ? log_size : whole_file_size(), {}};
    if (offset >= page.count) return false;
    require_not_negative(log_start, "log_start");
    return true;
}

}  // namespace

BytePage read_byte_window(const runtime::fs::FileAt& file, int64_t log_start, int64_t log_size, int64_t offset,
                          int64_t limit) {
    const std::string& path = file.shown();
    runtime::fs::UniqueFd fd;
    struct stat st {};
    auto open = [&] {
        if (fd) return;
        fd = file.open_read(&st);
    };
    BytePage page;
    auto whole_file_size = [&] {
        open();
        return static_cast<int64_t>(st.st_size);
    };
    if (!start_byte_page(page, log_start, log_size, offset, limit, whole_file_size)) return page;
    open();
    fill_byte_page(page, fd.get(), static_cast<int64_t>(st.st_size), path, log_start, offset, limit, false);
    return page;
}

std::optional<BytePage> read_byte_window_nowait(int fd, int64_t size, const std::string& path, int64_t log_start,
                                                int64_t log_size, int64_t offset, int64_t limit) {
    BytePage page;
    if (!start_byte_page(page, log_start, log_size, offset, limit, [size] { return size; })) return page;
    if (!fill_byte_page(page, fd, size, path, log_start, offset, limit, true)) return std::nullopt;
    return page;
}

int64_t scan_window_lines(const runtime::fs::FileAt& file, int64_t log_start, int64_t log_size, int64_t want_from,
                          int64_t want_to, const std::function<void(int64_t, std::string_view)>& on_line,
                          WindowEnd window_end) {
    require_not_negative(log_start, "log_start");
    // The bytes whose lines end the window once counted.
    int64_t limit = log_size;
    if (log_size > 0 && window_end == WindowEnd::NextLine && limit < INT64_MAX) ++limit;
    const std::string& path = file.shown();
    const auto fd = file.open_read();
    std::vector<char> buf(kChunk);
    int64_t pos = log_start;
    int64_t total = 0;
    int64_t index = 0;
    bool in_line = false;
    bool keep = false;
    int64_t line_len = 0;
    std::string carry;
    bool cut = false;  // the kept line being read is longer than kMaxLineBytes

    auto finish_line = [&](std::string_view line) {
        if (keep) {
            // Only the first line can start inside a character (a window start inside one).
            const bool may_start_inside = index == 0 && log_start > 0;
            if (cut) {
                // The kept part ends inside a line: a character it cuts is left out, as at the
                // end of a file.
                std::string shown(utf8_line_text(carry, may_start_inside));
                shown += kLineCutMarker;
                on_line(index, shown);
            } else {
                on_line(index, utf8_line_text(line, may_start_inside));
            }
        }
        total += line_len;
        ++index;
        in_line = false;
        line_len = 0;
        carry.clear();
        cut = false;
    };
    // Keeps at most kMaxLineBytes of a line that spans chunks; the rest is only counted.
    auto carry_on = [&](const char* from, const char* to) {
        if (cut) return;
        const size_t room = kMaxLineBytes - carry.size();
        const size_t n = static_cast<size_t>(to - from);
        carry.append(from, std::min(n, room));
        cut = n > room;
    };

    for (;;) {
        size_t n = pread_full(fd.get(), buf.data(), buf.size(), pos, path);
        if (n == 0) break;
        pos += static_cast<int64_t>(n);
        const char* p = buf.data();
        const char* end = p + n;
        int counted = 0;  // the phases (before, after the page) already counted in this chunk
        while (p < end) {
            const int phase = index < want_from ? 1 : index >= want_to ? 2 : 0;
            if (!in_line && phase != 0 && !(counted & phase)) {
                // Lines outside the page are only counted: a chunk's line feeds at once, up to the
                // window's end, when they all stay on this side of the page. What is left of the
                // chunk goes line by line below; each phase counts a chunk at most once.
                counted |= phase;
                const char* stop = end;
                if (log_size > 0 && limit - total < end - p) stop = p + (limit - total);
                const int64_t feeds = count_feeds(p, stop);
                if (feeds > 0 && (phase == 2 || index + feeds <= want_from)) {
                    const char* last = static_cast<const char*>(::memrchr(p, '\n', static_cast<size_t>(stop - p)));
                    index += feeds;
                    total += last + 1 - p;
                    p = last + 1;
                    if (log_size > 0 && total >= limit) return index;
                    if (p >= end) break;
                    continue;
                }
            }
            if (!in_line) {
                in_line = true;
                keep = index >= want_from && index < want_to;
            }
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = nl ? nl + 1 : end;
            line_len += stop - p;
            if (!nl) {
                if (keep) carry_on(p, end);
                p = end;
                break;
            }
            if (keep && (!carry.empty() || cut)) {
                carry_on(p, stop);
                finish_line(carry);
            } else {
                finish_line(std::string_view(p, static_cast<size_t>(stop - p)));
            }
            p = stop;
            if (log_size > 0 && total >= limit) return index;
        }
    }
    if (in_line) finish_line(carry);  // a last line without line feed
    return index;
}

void copy_window(const runtime::fs::FileAt& file, int64_t log_start, int64_t log_size, int out_fd,
                 const std::string& out_name) {
    require_not_negative(log_start, "log_start");
    const std::string& path = file.shown();
    const auto fd = file.open_read();
    std::vector<char> buf(kChunk);
    int64_t pos = log_start;
    int64_t left = log_size > 0 ? log_size : INT64_MAX;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        const size_t n = pread_full(fd.get(), buf.data(), want, pos, path);
        if (n == 0) break;
        for (size_t done = 0; done < n;) {
            ssize_t w = ::write(out_fd, buf.data() + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) runtime::raise_os_error(out_name, errno);
            done += static_cast<size_t>(w);
        }
        pos += static_cast<int64_t>(n);
        left -= static_cast<int64_t>(n);
    }
}

}  // namespace korvex::log::commands
