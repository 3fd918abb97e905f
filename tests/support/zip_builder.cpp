/*
 * Collects members in memory, then turns them into a zip file in one go: the adding methods append
 * to one list and return the builder, and libzip is not used until that list is written. Shapes
 * that libzip refuses take two passes. The first writes a valid archive with unique names and true
 * sizes; the second reads it back and overwrites names and sizes in the header bytes. This relies
 * on each replacement being as long as what it replaces, so that stored offsets stay valid.
 */
#include "support/zip_builder.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace support {

namespace {

uint16_t get16(const std::string& s, size_t at) {
    // Zip fields are little-endian: bytes 34 12 give 0x1234. Without the unsigned casts, a byte of
    // 0x80 or more could sign-extend and spoil the upper bits.
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t get32(const std::string& s, size_t at) { return get16(s, at) | static_cast<uint32_t>(get16(s, at + 2)) << 16; }
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Rewrites names and declared sizes in both the central directory and the local headers.
void patch(std::string& bytes, const std::vector<ZipEntry>& entries, const std::vector<std::string>& written_names) {
    // Searched from the back because the end record closes the archive, while the same four bytes
    // may also occur earlier in member data.
    size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) throw std::runtime_error("zip_builder: no end record");
    size_t count = get16(bytes, eocd + 10);
    // Offset 16 of the end record holds the start of the central directory; offset 10 holds its
    // number of entries.
    size_t at = get32(bytes, eocd + 16);
    for (size_t i = 0; i < count; ++i) {
        size_t name_len = get16(bytes, at + 28);
        std::string name = bytes.substr(at + 46, name_len);
        size_t local = get32(bytes, at + 42);
        for (size_t k = 0; k < entries.size(); ++k) {
            // Matching goes by the name as written, which is unique, so two entries that share a
            // final name still get their own sizes.
            if (written_names[k] != name) continue;
            if (entries[k].name != name) {
                // Both names have the same length, so this shifts no bytes and `name_len` still
                // leads to the next header.
                bytes.replace(at + 46, name_len, entries[k].name);
                bytes.replace(local + 30, name_len, entries[k].name);
            }
            if (entries[k].declared_size) {
                put32(bytes, at + 24, *entries[k].declared_size);
                put32(bytes, local + 22, *entries[k].declared_size);
            }
        }
        // A central header is 46 fixed bytes followed by name, extra field and comment, the last
        // two with their lengths at 30 and 32.
        at += 46 + name_len + get16(bytes, at + 30) + get16(bytes, at + 32);
    }
}

}  // namespace

ZipBuilder& ZipBuilder::file(std::string name, std::string data) {
    entries_.push_back({std::move(name), std::move(data)});
    return *this;
}
ZipBuilder& ZipBuilder::dir(std::string name) {
    entries_.push_back({std::move(name), "", ZipEntry::Kind::Dir});
    return *this;
}
ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
    entries_.push_back({std::move(name), std::move(target), ZipEntry::Kind::Symlink});
    return *this;
}
ZipBuilder& ZipBuilder::lying_file(std::string name, std::string data, uint32_t declared) {
    entries_.push_back({std::move(name), std::move(data), ZipEntry::Kind::File, declared});
    return *this;
}
ZipBuilder& ZipBuilder::many(size_t count, const std::string& prefix, const std::string& data) {
    for (size_t i = 0; i < count; ++i) file(prefix + std::to_string(i), data);
    return *this;
}

ZipBuilder& ZipBuilder::past_free_space(const std::string& dir) {
    constexpr uint32_t kDeclared = 0xFFFFFFF0u;
    struct statvfs vfs {};
    ::statvfs(dir.c_str(), &vfs);
    // The division rounds down and the added one takes the sum past the free space: 10 GiB free
    // gives 2 + 1 = 3 members, declaring about 12 GiB.
    const uint64_t members = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / kDeclared + 1;
    for (uint64_t i = 0; i < members; ++i) lying_file("big" + std::to_string(i), "x", kDeclared);
    return *this;
}

void ZipBuilder::write(const std::string& path) const {
    if (entries_.empty()) {
        // libzip writes no file for an archive without members: write the bare end record.
        std::string record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(record.data(), static_cast<std::streamsize>(record.size()));
        return;
    }
    // libzip refuses duplicate names: write a unique stand-in of the same length and patch it.
    std::vector<std::string> written;
    std::set<std::string> seen;
    for (size_t i = 0; i < entries_.size(); ++i) {
        std::string name = entries_[i].name;
        for (int k = 0; !seen.insert(name).second; ++k) {
            name = entries_[i].name;
            std::string tag = "~" + std::to_string(i) + "_" + std::to_string(k);
            if (tag.size() > name.size()) throw std::runtime_error("zip_builder: duplicate name too short");
            name.replace(0, tag.size(), tag);
        }
        written.push_back(name);
    }

    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip_builder: cannot create " + path);
    for (size_t i = 0; i < entries_.size(); ++i) {
        const auto& e = entries_[i];
        zip_int64_t index;
        if (e.kind == ZipEntry::Kind::Dir) {
            index = zip_dir_add(zip, written[i].c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller: libzip reads it during
            // zip_close, so `entries_` must stay unchanged until then.
            zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
            index = zip_file_add(zip, written[i].c_str(), src, ZIP_FL_ENC_UTF_8);
            // A successful add hands the source to the archive; after a failed one it still
            // belongs to the caller.
            if (index < 0) zip_source_free(src);
        }
        if (index < 0) throw std::runtime_error("zip_builder: cannot add " + e.name + ": " + zip_strerror(zip));
        if (e.kind == ZipEntry::Kind::Symlink) {
            // The upper 16 bits of the attributes hold the Unix mode, here 0xA1FF, which marks the
            // member as a link; its content is the target.
            zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
    }
    // A failed close leaves the handle open, so the message is copied before the discard frees it.
    if (zip_close(zip) != 0) {
        std::string message = zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error("zip_builder: cannot write " + path + ": " + message);
    }

    bool needs_patch = false;
    for (size_t i = 0; i < entries_.size(); ++i) needs_patch |= written[i] != entries_[i].name || entries_[i].declared_size;
    if (!needs_patch) return;
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    patch(bytes, entries_, written);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace support
