#pragma once
// Builds zip archives for tests with libzip, including the hostile shapes a real zip writer
// refuses: duplicate names and declared sizes that lie about the content.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct ZipEntry {
    enum class Kind { File, Dir, Symlink };
    std::string name;
    std::string data;  // file content, or the link target of a symlink member
    Kind kind = Kind::File;
    // Written into the headers in place of the true size (the data stays as it is).
    std::optional<uint32_t> declared_size;
};

class ZipBuilder {
public:
    ZipBuilder& file(std::string name, std::string data);
    ZipBuilder& dir(std::string name);
    ZipBuilder& symlink(std::string name, std::string target);
    // A file whose headers declare `declared` bytes instead of its real size.
    ZipBuilder& lying_file(std::string name, std::string data, uint32_t declared);
    // `count` small files named prefix0, prefix1, ...
    ZipBuilder& many(size_t count, const std::string& prefix = "f", const std::string& data = "x");
    // Small files "big0", "big1", ... declaring 4 GiB each, enough of them to add up to more
    // than the free space of the file system that holds `dir`.
    ZipBuilder& past_free_space(const std::string& dir);

    // Writes the archive to `path`, replacing any file there.
    void write(const std::string& path) const;

private:
    std::vector<ZipEntry> entries_;
};

}  // namespace support
