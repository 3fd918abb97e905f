/*
 * Writes zip members to disk below one root directory, resolving each path one component at a time
 * from open descriptors instead of by full path names. write and present both fetch the raw name,
 * clean and split it, refuse the directory's own mark and open the parents through open_dirs;
 * write then hands files to write_file, which fills a temporary file and renames it into place.
 * Calls on one Extractor share the open directories and the buffer, so they must not overlap.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "runtime/fs/dir_mark.hpp"
#include "runtime/text/format.hpp"
#include "runtime/zip/extract_detail.hpp"

namespace runtime::zip::detail {

namespace {

constexpr size_t kBufferBytes = 1 << 18;

// A trailing slash adds no part: "a/b/" gives a and b. Empty input gives no parts, which callers
// take as nothing to write.
std::vector<std::string> split(const std::string& cleaned) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < cleaned.size()) {
        size_t end = cleaned.find('/', pos);
        if (end == std::string::npos) end = cleaned.size();
        parts.emplace_back(cleaned.substr(pos, end - pos));
        pos = end + 1;
    }
    return parts;
}

// The directory's own mark (runtime/fs/dir_mark.hpp) is no member's to write over, nor to take
// the place of where the directory has none.
void refuse_mark(const std::vector<std::string>& parts, const std::string& dir) {
    // Only the top level is guarded; the same name as a file in a subdirectory is an ordinary
    // member.
    if (parts.size() == 1 && parts.front() == fs::kDirMarkName) {
        throw MemberConflict(text::format("'{}/{}' is the directory's own mark", dir, fs::kDirMarkName));
    }
}

// The process id separates processes and the atomic counter separates threads. O_EXCL in
// write_file turns a remaining clash into an error.
std::string temp_name() {
    static std::atomic<uint64_t> counter{0};
    return text::format(".korvex-part.{}.{}", static_cast<long>(::getpid()), counter.fetch_add(1));
}

void write_all(int fd, const char* data, size_t size, const std::string& context) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_os_error(context, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

Extractor::Extractor(zip_t* zip, int root, std::string dir, const std::atomic<bool>* stop)
    : zip_(zip), dir_(std::move(dir)), root_(root), buffer_(kBufferBytes), stop_(stop) {}

// Keeps the leading directories shared with the previous call and opens the rest: after a/b, a
// request for a/c keeps a, drops b and opens c. open_names_ and open_fds_ must stay equally long.
// The returned descriptor is borrowed and lasts only until a later call drops it, so use it before
// then.
int Extractor::open_dirs(const std::vector<std::string>& parts, size_t depth) {
    size_t keep = 0;
    while (keep < open_names_.size() && keep < depth && open_names_[keep] == parts[keep]) ++keep;
    open_names_.resize(keep);
    open_fds_.resize(keep);
    for (size_t i = keep; i < depth; ++i) {
        int parent = i == 0 ? root_ : open_fds_[i - 1].get();
        if (::mkdirat(parent, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
            raise_os_error(dir_ + "/" + parts[i], errno);
        }
        // O_NOFOLLOW: a link already in the directory is refused, never written through.
        fs::UniqueFd fd(::openat(parent, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            int err = errno;
            struct stat st {};
            // A link is refused outright (below); a plain file only takes the member's place.
            if (err == ENOTDIR && ::fstatat(parent, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode)) {
                throw MemberConflict(text::format("'{}' is a file, not a directory", dir_ + "/" + parts[i]));
            }
            raise_os_error(dir_ + "/" + parts[i], err);
        }
        open_names_.push_back(parts[i]);
        open_fds_.push_back(std::move(fd));
    }
    return depth == 0 ? root_ : open_fds_[depth - 1].get();
}

const char* Extractor::member_name(uint64_t index) const {
    if (stop_ && stop_->load()) throw ExtractionStopped("Extraction stopped");
    const char* raw = zip_get_name(zip_, index, ZIP_FL_ENC_GUESS);
    if (!raw) throw BadZipFile(text::format("Member {} has no readable name", index));
    return raw;
}

void Extractor::write(uint64_t index) {
    std::string name(member_name(index));
    auto parts = split(clean_member_name(name));
    if (parts.empty()) return;
    refuse_mark(parts, dir_);
    // Read from the raw name, since split drops the trailing slash.
    bool is_dir = name.back() == '/';
    if (is_dir) {
        open_dirs(parts, parts.size());
        return;
    }
    int parent = open_dirs(parts, parts.size() - 1);
    write_file(index, name, parent, parts.back());
}

bool Extractor::present(uint64_t index) {
    const char* raw = member_name(index);
    auto parts = split(clean_member_name(raw));
    if (parts.empty()) return true;
    refuse_mark(parts, dir_);
    const int parent = open_dirs(parts, parts.size() - 1);
    struct stat st {};
    if (::fstatat(parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno != ENOENT) raise_os_error(dir_ + "/" + raw, errno);
    return false;
}

void Extractor::write_file(uint64_t index, const std::string& name, int parent, const std::string& leaf) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, index, 0, &st) != 0) throw BadZipFile(zip_strerror(zip_));
    // An unknown size counts as 0, so data of any length then fails the check in the loop.
    uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;

    // Symbolic-link members are opened like any member: their data, the link text, becomes
    // the content of a plain file.
    ZipFileHandle member(zip_fopen_index(zip_, index, 0));
    if (!member) throw BadZipFile(text::format("Cannot read member {}: {}", name, zip_strerror(zip_)));

    std::string temp = temp_name();
    fs::UniqueFd out(::openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // This stands before the try block, so a failed create never unlinks a file some other writer
    // holds under that name.
    if (!out) raise_os_error(dir_ + "/" + name, errno);
    try {
        uint64_t written = 0;
        for (;;) {
            zip_int64_t n = zip_fread(member.get(), buffer_.data(), buffer_.size());
            if (n < 0) {
                throw BadZipFile(text::format("Cannot read member {}: {}", name, zip_file_strerror(member.get())));
            }
            if (n == 0) break;
            if (stop_ && stop_->load()) throw ExtractionStopped("Extraction stopped");
            written += static_cast<uint64_t>(n);
            // Tested before write_all, so the temporary file never grows past the declared size.
            if (written > declared) {
                throw BadZipFile(text::format("Member {} inflates past its declared size of {} bytes", name, declared));
            }
            write_all(out.get(), buffer_.data(), static_cast<size_t>(n), dir_ + "/" + name);
        }
        if (written != declared) {
            throw BadZipFile(text::format("Member {} is {} bytes, not its declared {}", name, written, declared));
        }
        // release() comes first so the descriptor is not closed a second time, and the result is
        // checked because close can report a delayed write error.
        if (::close(out.release()) != 0) raise_os_error(dir_ + "/" + name, errno);
        // Both names are in `parent`, so readers see the old entry or the complete file, never a
        // part of it. A link at `leaf` is itself replaced, not followed.
        if (::renameat(parent, temp.c_str(), parent, leaf.c_str()) != 0) {
            if (errno == EISDIR) throw MemberConflict(text::format("'{}' is a directory, not a file", dir_ + "/" + name));
            raise_os_error(dir_ + "/" + name, errno);
        }
    } catch (...) {
        out.reset();
        ::unlinkat(parent, temp.c_str(), 0);
        throw;
    }
}

}  // namespace runtime::zip::detail
