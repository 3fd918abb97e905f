#pragma once
// Name-based UUIDs of version 3 (RFC 4122: MD5 of the namespace's 16 bytes followed by the name)
// and random ones of version 4.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace runtime::uuid {

using Bytes = std::array<uint8_t, 16>;

// The standard X.500 distinguished-name namespace, 6ba7b814-9dad-11d1-80b4-00c04fd430c8.
extern const Bytes NAMESPACE_X500;

// The 16-byte MD5 digest of `data`.
Bytes md5(std::string_view data);

// The text form (36 characters, lower-case hex, 8-4-4-4-12) of uuid3(namespace, name).
std::string uuid3(const Bytes& name_space, std::string_view name);
// The bytes of uuid3 from the MD5 digest of the namespace's bytes followed by the name: for a
// caller that keeps that input itself and makes many ids of it.
Bytes uuid3_of_digest(Bytes digest);
// `b`'s text form, written over `out` (whose memory it keeps).
void write_text_form(const Bytes& b, std::string& out);

// The text form of a new random uuid4, from the kernel's random source (any thread). OSError
// when the kernel gives no randomness.
std::string uuid4();

}  // namespace runtime::uuid
