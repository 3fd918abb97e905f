/*
 * Opens a zip file through libzip and extracts members below a directory, turning failures into
 * the runtime's own error types. The constructor vets the open file, then splits it into a
 * descriptor that libzip owns and a duplicate in `fd_` for reads that bypass libzip. Extraction by
 * path opens the directory and passes on to the form that takes a descriptor. That form checks
 * limits first and only then gives member indices to an Extractor, so an archive refused by a
 * check has had nothing written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <optional>

#include "runtime/fs/unique_fd.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"
#include "runtime/zip/extract_detail.hpp"
#include "runtime/zip/zip.hpp"

namespace runtime::zip {

namespace {

// The system errno and the text are both taken out before zip_error_fini(), which releases what
// the error object holds. Codes that come from a system call become OS errors, with EIO standing
// in when no errno was recorded; the rest, apart from lack of memory, become BadZipFile.
[[noreturn]] void raise_open_error(const std::string& path, int zip_code) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_code);
    int system_errno = zip_error_code_system(&error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    switch (zip_code) {
        case ZIP_ER_NOENT: raise_os_error(path, ENOENT);
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK: raise_os_error(path, system_errno ? system_errno : EIO);
        case ZIP_ER_MEMORY: throw std::bad_alloc();
        case ZIP_ER_NOZIP: throw BadZipFile("File is not a zip file");
        default: throw BadZipFile(text::format("Bad zip file {}: {}", path, text));
    }
}

// Stops at UINT64_MAX instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX, where a plain
// sum would give 3 and slip under a size limit.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

fs::UniqueFd open_dir(const std::string& dir) {
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) raise_os_error(dir, errno);
    return fd;
}

}  // namespace

// Splits at each slash and joins the parts that are kept. A ".." is dropped, not resolved against
// the part before it: "/a//../b/" gives "a/b", not "b".
std::string clean_member_name(std::string_view name) {
    std::string out;
    size_t pos = 0;
    // `pos` may equal the size, which yields one empty last part that is dropped; after the last
    // part `pos` is size + 1 and the loop ends.
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        auto part = name.substr(pos, end - pos);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        pos = end + 1;
    }
    return out;
}

namespace {
// Opened without waiting: a FIFO at the path is refused once looked at, never waited on.
fs::UniqueFd open_to_read(const std::string& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) raise_os_error(path, errno);
    return fd;
}
}  // namespace

ZipReader::ZipReader(const std::string& path) : ZipReader(open_to_read(path), path) {}

ZipReader::ZipReader(fs::UniqueFd fd, std::string path) : path_(std::move(path)) {
    if (!fd) raise_os_error(path_, EBADF);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) raise_os_error(path_, errno);
    stamp_ = fs::FileStamp::of(st);
    // libzip takes an empty file for a new, empty archive; as a results archive it is damaged.
    if (S_ISREG(st.st_mode) && st.st_size == 0) throw BadZipFile("File is not a zip file");
    if (S_ISDIR(st.st_mode)) raise_os_error(path_, EISDIR);
    if (!S_ISREG(st.st_mode)) throw NotRegularFileError("Not a regular file: '" + path_ + "'");
    // Clears the O_NONBLOCK that open_to_read set, now that the file is known to be a regular one.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) raise_os_error(path_, errno);
    // The duplicate shares its file offset with the descriptor libzip gets, so code using `fd_`
    // must read with pread() at explicit positions, or it would move libzip's place in the file.
    fd_.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd_) raise_os_error(path_, errno);
    int code = 0;
    // On success libzip owns the descriptor (and closes it); on failure it is still ours.
    zip_.reset(zip_fdopen(fd.get(), ZIP_RDONLY, &code));
    if (!zip_) raise_open_error(path_, code);
    (void)fd.release();
    // libzip reports failure as -1, which is clamped to 0 so that it cannot turn into a huge
    // unsigned count.
    zip_int64_t count = zip_get_num_entries(zip_.get(), 0);
    count_ = count < 0 ? 0 : static_cast<uint64_t>(count);
}

uint64_t ZipReader::directory_digest() const { return detail::directory_digest(fd_.get(), path_); }

std::vector<std::string> ZipReader::names() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (uint64_t i = 0; i < count_; ++i) {
        const char* name = zip_get_name(zip_.get(), i, ZIP_FL_ENC_GUESS);
        // A name libzip cannot give becomes an empty string rather than being left out, so element
        // i still belongs to member i.
        out.emplace_back(name ? name : "");
    }
    return out;
}

namespace detail {

// Works on declared sizes only and writes nothing. A total exactly equal to a limit, or to the
// free space, still passes.
void check_limits(zip_t* zip, const std::vector<uint64_t>& members, int dirfd, const std::string& dir,
                  const ExtractLimits& limits) {
    if (members.size() > limits.max_members) {
        throw BadZipFile(text::format("Archive has {} members, more than the limit of {}", members.size(),
                                      limits.max_members));
    }
    uint64_t total = 0;
    for (uint64_t index : members) {
        zip_stat_t st;
        zip_stat_init(&st);
        // A member whose size libzip does not know adds nothing to the total.
        if (zip_stat_index(zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) total = saturating_add(total, st.size);
    }
    if (total > limits.max_total_size) {
        throw BadZipFile(text::format("Archive declares {} bytes, more than the limit of {}", total,
                                      limits.max_total_size));
    }
    if (!limits.check_free_space) return;
    struct statvfs vfs {};
    if (::fstatvfs(dirfd, &vfs) != 0) raise_os_error(dir, errno);
    // `f_bavail` is what an unprivileged process may use, counted in units of `f_frsize`: 1000
    // blocks of 4096 bytes make 4096000 bytes, so a total of 5000000 is refused.
    uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (total > free_bytes) {
        throw OSError(text::format("[Errno {}] Not enough free space to extract {} bytes into '{}' ({} free)", ENOSPC,
                                   total, dir, free_bytes),
                      ENOSPC);
    }
}

}  // namespace detail

void ZipReader::extract_all(const std::string& dir, const ExtractLimits& limits) const {
    // Held until the extraction returns, since extract_all_at only borrows the descriptor; from
    // here on `dir` serves for messages.
    const fs::UniqueFd root = open_dir(dir);
    extract_all_at(root.get(), dir, limits);
}

void ZipReader::extract(std::string_view name, const std::string& dir, const ExtractLimits& limits) const {
    const fs::UniqueFd root = open_dir(dir);
    extract_at(name, root.get(), dir, limits);
}

void ZipReader::extract_all_at(int dirfd, const std::string& shown, const ExtractLimits& limits) const {
    std::vector<uint64_t> members(count_);
    for (uint64_t i = 0; i < count_; ++i) members[i] = i;
    // Both checks must come before the first write, because the loop below leaves the files it has
    // completed in place when a later member fails.
    detail::check_limits(zip_.get(), members, dirfd, shown, limits);
    detail::check_member_overlap(fd_.get(), path_);
    detail::Extractor extractor(zip_.get(), dirfd, shown, limits.stop);
    for (uint64_t i : members) {
        // Only a MemberConflict is passed over; any other exception, such as a stop request or a
        // damaged member, ends the whole extraction.
        try {
            extractor.write(i);
        } catch (const detail::MemberConflict& e) {
            // One odd member must not cost every other file of the archive.
            logging::get_logger("runtime.zip").warning(text::format("Skipped member of {}: {}", path_, e.what()));
        }
    }
}

void ZipReader::extract_at(std::string_view name, int dirfd, const std::string& shown,
                           const ExtractLimits& limits) const {
    // The last member of a name wins, as it does when the whole archive is extracted.
    std::optional<uint64_t> found;
    // Runs to the end without a break: with the name at indices 2 and 7, 7 is kept. The comparison
    // uses the name as names() returns it, not the cleaned one.
    for (uint64_t i = 0; i < count_; ++i) {
        const char* member = zip_get_name(zip_.get(), i, ZIP_FL_ENC_GUESS);
        if (member && name == member) found = i;
    }
    if (!found) throw KeyError(text::format("\"There is no item named '{}' in the archive\"", name));
    detail::check_limits(zip_.get(), {*found}, dirfd, shown, limits);
    detail::Extractor(zip_.get(), dirfd, shown, limits.stop).write(*found);
}

}  // namespace runtime::zip
