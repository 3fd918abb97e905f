/*
 * Makes version 3 and version 4 UUIDs and writes them as text. For uuid3 the namespace and name
 * are joined, hashed by md5 and stamped by uuid3_of_digest; uuid4 takes its 16 bytes from a
 * per-thread pool of kernel randomness and stamps them itself. Both end in write_text_form.
 */
#include "runtime/uuid/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "runtime/error.hpp"

namespace runtime::uuid {

// The bytes stand in the order of the text form, so they can be hashed as they are.
const Bytes NAMESPACE_X500 = {0x6b, 0xa7, 0xb8, 0x14, 0x9d, 0xad, 0x11, 0xd1,
                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

namespace {

// Left-rotation counts, one row for each round of 16 steps.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) * 2^32), the RFC 1321 table.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// `c` must lie in 1..31, since a shift by 32 is undefined. The table's counts run from 4 to 23.
uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

// Folds one 64-byte block into `state`. The message words are put together low byte first, so the
// result does not depend on the machine's byte order.
void block(uint32_t state[4], const uint8_t* p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
               uint32_t(p[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f, g;
        // Each round has its own mixing function `f` and its own order `g` of reading the 16
        // words. In the second round, steps 16, 17 and 18 read words 1, 6 and 11.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four variables shift by one place, and `d` is saved first because the next line
        // overwrites it.
        const uint32_t next = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = next;
    }
    // The block's result is added to the earlier state, which chains the blocks, so they must be
    // processed in order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

Bytes md5(std::string_view data) {
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    size_t n = data.size();
    size_t whole = n / 64 * 64;
    for (size_t i = 0; i < whole; i += 64) block(state, p + i);
    uint8_t tail[128] = {};
    const size_t rest = n - whole;
    std::memcpy(tail, p + whole, rest);
    tail[rest] = 0x80;
    // The tail needs one byte for the 0x80 mark and eight for the length. With 55 bytes left that
    // makes exactly 64; with 56 it makes 65, so a second block is needed.
    const size_t tail_len = rest < 56 ? 64 : 128;
    // The length counts the whole message in bits, not just the tail, and is stored low byte
    // first.
    const uint64_t bits = uint64_t(n) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = uint8_t(bits >> (8 * i));
    for (size_t i = 0; i < tail_len; i += 64) block(state, tail + i);
    Bytes out{};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) out[i * 4 + k] = uint8_t(state[i] >> (8 * k));
    return out;
}

namespace {

std::string text_form(const Bytes& b) {
    std::string out;
    write_text_form(b, out);
    return out;
}

// Kernel randomness taken a page at a time: one system call serves 256 identifiers.
class RandomPool {
public:
    // `n` must not exceed the pool's 4096 bytes. When too few are left they are dropped and the
    // pool is filled anew, so no bytes are handed out twice from one fill.
    void take(uint8_t* out, size_t n) {
        if (used_ + n > pool_.size()) refill();
        std::memcpy(out, pool_.data() + used_, n);
        used_ += n;
    }

private:
    void refill() {
        size_t filled = 0;
        while (filled < pool_.size()) {
            // getrandom may return fewer bytes than asked for or be interrupted by a signal, so
            // the loop goes on from what is already filled.
            const ssize_t got = ::getrandom(pool_.data() + filled, pool_.size() - filled, 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                raise_os_error("getrandom", errno);
            }
            filled += static_cast<size_t>(got);
        }
        // Reset after the pool is full, so a fill ended by an exception leaves it marked as used
        // up.
        used_ = 0;
    }
    std::array<uint8_t, 4096> pool_{};
    // Starts as used up, so the first take fills the pool.
    size_t used_ = 4096;
};

}  // namespace

void write_text_form(const Bytes& b, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    // 32 hex digits and four dashes. The dashes go before bytes 4, 6, 8 and 10.
    out.resize(36);
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = kHex[b[i] >> 4];
        out[at++] = kHex[b[i] & 0x0f];
    }
}

Bytes uuid3_of_digest(Bytes digest) {
    // The high four bits are replaced and the low four kept, so 0xAB becomes 0x3B. In byte 8 the
    // top two bits become 10, which makes its first digit 8, 9, a or b.
    digest[6] = uint8_t((digest[6] & 0x0f) | 0x30);  // version 3
    digest[8] = uint8_t((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return digest;
}

std::string uuid3(const Bytes& name_space, std::string_view name) {
    std::string input(reinterpret_cast<const char*>(name_space.data()), name_space.size());
    input.append(name);
    return text_form(uuid3_of_digest(md5(input)));
}

std::string uuid4() {
    // One pool per thread, so taking bytes needs no lock.
    thread_local RandomPool pool;
    Bytes b{};
    pool.take(b.data(), b.size());
    b[6] = uint8_t((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = uint8_t((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return text_form(b);
}

}  // namespace runtime::uuid
