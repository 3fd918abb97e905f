#pragma once
// A file this process may not read, for as long as the object lives: its mode made 000, and in a
// process run as root (which reads whatever the mode says) the effective user made nobody
// (65534), which drops root's way past modes. glibc changes the user of every thread, so work on
// worker threads is refused as well. The file's directory lets others in (0711): the file itself
// is what refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace support {

class ReadRefused {
public:
    explicit ReadRefused(const std::filesystem::path& file) {
        ::chmod(file.parent_path().c_str(), 0711);
        ::chmod(file.c_str(), 0);
        if (::geteuid() == 0) as_nobody_ = ::seteuid(65534) == 0;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        refused_ = fd < 0 && errno == EACCES;
        if (fd >= 0) ::close(fd);
    }
    ~ReadRefused() {
        if (as_nobody_) (void)::seteuid(0);
    }
    ReadRefused(const ReadRefused&) = delete;
    ReadRefused& operator=(const ReadRefused&) = delete;

    // Whether an open of the file is refused (EACCES) indeed; a machine may not let it be made so.
    bool refused() const noexcept { return refused_; }

private:
    bool as_nobody_ = false;
    bool refused_ = false;
};

}  // namespace support
