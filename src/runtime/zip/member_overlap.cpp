// What is read from the zip file's own directory records rather than through libzip: the overlap
// check of member data (libzip does not tell where a member's local header lies), and the digest
// of the directory that tells one zip file's content from another's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <optional>
#include <vector>

#include "runtime/fs/unique_fd.hpp"
#include "runtime/text/format.hpp"
#include "runtime/zip/extract_detail.hpp"

namespace runtime::zip::detail {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

uint64_t le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Reads exactly `n` bytes at `pos`, or nothing (a record past the end of the file).
bool read_at(int fd, uint64_t pos, unsigned char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Sequential reads through the central directory, a buffer at a time.
class Cursor {
public:
    Cursor(int fd, uint64_t pos) : fd_(fd), pos_(pos) {}
    const unsigned char* take(size_t n) {
        if (at_ + n > have_) {
            std::memmove(buf_.data(), buf_.data() + at_, have_ - at_);
            have_ -= at_;
            at_ = 0;
            if (n > buf_.size()) buf_.resize(n);
            ssize_t got = ::pread(fd_, buf_.data() + have_, buf_.size() - have_, static_cast<off_t>(pos_));
            if (got > 0) {
                have_ += static_cast<size_t>(got);
                pos_ += static_cast<uint64_t>(got);
            }
            if (at_ + n > have_) return nullptr;
        }
        const unsigned char* p = buf_.data() + at_;
        at_ += n;
        return p;
    }

private:
    int fd_;
    uint64_t pos_;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(1 << 20);
    size_t have_ = 0, at_ = 0;
};

struct Directory {
    uint64_t entries = 0, offset = 0;
};

std::optional<Directory> find_directory(int fd, uint64_t size) {
    // The end record is in the last 22 bytes plus a comment of at most 65535.
    const uint64_t tail = std::min<uint64_t>(size, 22 + 65535);
    std::vector<unsigned char> buf(tail);
    if (tail < 22 || !read_at(fd, size - tail, buf.data(), tail)) return std::nullopt;
    for (uint64_t i = tail - 22 + 1; i-- > 0;) {
        const unsigned char* p = buf.data() + i;
        if (le(p, 4) != kEndSignature) continue;
        Directory dir{le(p + 10, 2), le(p + 16, 4)};
        const uint64_t end_at = size - tail + i;
        if (dir.entries != 0xFFFF && dir.offset != 0xFFFFFFFF) return dir;
        unsigned char locator[20], end64[56];
        if (end_at < 20 || !read_at(fd, end_at - 20, locator, 20) || le(locator, 4) != kEnd64LocatorSignature) {
            return std::nullopt;
        }
        if (!read_at(fd, le(locator + 8, 8), end64, 56) || le(end64, 4) != kEnd64Signature) return std::nullopt;
        return Directory{le(end64 + 32, 8), le(end64 + 48, 8)};
    }
    return std::nullopt;
}

struct Span {
    uint64_t offset = 0, compressed = 0;
};

// Mixes a 64-bit value into a hash (the finaliser of splitmix64), so that chunk hashes combine
// in order.
uint64_t mix(uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

}  // namespace

uint64_t directory_digest(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) raise_os_error(path, errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The directory and what follows it: every member's name, sizes, checksum and place, and the
    // end records. Without them, the tail that holds them.
    const auto dir = find_directory(fd, size);
    const uint64_t tail = 22 + 65535;
    uint64_t from = dir && dir->offset < size ? dir->offset : size - std::min(size, tail);
    uint64_t h = mix(size);
    std::vector<unsigned char> chunk(1 << 20);
    while (from < size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - from));
        errno = 0;
        if (!read_at(fd, from, chunk.data(), n)) raise_os_error(path, errno ? errno : EIO);
        h = mix(h ^ std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(chunk.data()), n)));
        from += n;
    }
    return h;
}

void check_member_overlap(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) raise_os_error(path, errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // libzip has read this archive already; a directory this walk cannot follow is left to it.
    auto dir = find_directory(fd, size);
    if (!dir) return;

    std::vector<Span> spans;
    spans.reserve(static_cast<size_t>(std::min<uint64_t>(dir->entries, 1 << 20)));
    Cursor cursor(fd, dir->offset);
    for (uint64_t i = 0; i < dir->entries; ++i) {
        const unsigned char* h = cursor.take(46);
        if (!h || le(h, 4) != kCentralSignature) return;
        Span span{le(h + 42, 4), le(h + 20, 4)};
        const uint64_t uncompressed = le(h + 24, 4);
        const size_t name = le(h + 28, 2), extra = le(h + 30, 2), comment = le(h + 32, 2);
        if (!cursor.take(name)) return;
        const unsigned char* x = extra ? cursor.take(extra) : nullptr;
        if (extra && !x) return;
        // Zip64 sizes and offset, in this order, for the fields that hold 0xFFFFFFFF.
        for (size_t at = 0; at + 4 <= extra;) {
            const uint64_t id = le(x + at, 2), len = le(x + at + 2, 2);
            if (at + 4 + len > extra) break;
            if (id == 0x0001) {
                const unsigned char* f = x + at + 4;
                size_t used = 0;
                auto next = [&](uint64_t& field) {
                    if (field != 0xFFFFFFFF || used + 8 > len) return;
                    field = le(f + used, 8);
                    used += 8;
                };
                uint64_t ignored = uncompressed;
                next(ignored);
                next(span.compressed);
                next(span.offset);
            }
            at += 4 + len;
        }
        if (comment && !cursor.take(comment)) return;
        spans.push_back(span);
    }

    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
    for (size_t i = 0; i + 1 < spans.size(); ++i) {
        unsigned char local[30];
        if (!read_at(fd, spans[i].offset, local, 30) || le(local, 4) != kLocalSignature) {
            throw BadZipFile(text::format("Bad zip file {}: no member header at offset {}", path, spans[i].offset));
        }
        const uint64_t data_end = spans[i].offset + 30 + le(local + 26, 2) + le(local + 28, 2) + spans[i].compressed;
        if (spans[i + 1].offset < data_end) {
            throw BadZipFile(text::format("Bad zip file {}: members overlap at offset {} (a zip bomb?)", path,
                                          spans[i + 1].offset));
        }
    }
}

}  // namespace runtime::zip::detail
