#include "runtime/fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"

namespace runtime::fs {

std::string read_file(const std::string& path, size_t max_bytes) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) raise_os_error(path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) raise_os_error(path, errno);
    if (S_ISDIR(st.st_mode)) raise_os_error(path, EISDIR);
    const size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    if (size > max_bytes) raise_os_error(path, EFBIG);
    // Read straight into the result; grow if the file is longer than it was at fstat. One byte
    // past the bound tells a file that is too long from one that just fits.
    const size_t bound = max_bytes == std::numeric_limits<size_t>::max() ? max_bytes : max_bytes + 1;
    std::string data(std::min(size > 0 ? size : size_t{4096}, bound), '\0');
    size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            if (used > max_bytes) raise_os_error(path, EFBIG);
            data.resize(std::min(data.size() * 2, bound));
        }
        ssize_t n = ::read(file.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error(path, errno);
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    data.resize(used);
    return data;
}

}  // namespace runtime::fs
