#pragma once
// The mark a directory this program made carries where the file system's numbers cannot tell it
// from another one (MadeDir): random bytes in a hidden file of its own, written when the directory
// is made (and again when a clean-up removed it) and read back through a descriptor of the
// directory, never through its path.
//
// The file is the program's own: extraction never writes a member at its name (runtime/zip), and
// the listings and file routes of a directory leave it out.
// Blocking (a few system calls); any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::fs {

// The mark's name, directly in the directory marked.
inline constexpr std::string_view kDirMarkName = ".korvex-mark";
inline constexpr size_t kDirMarkBytes = 16;

// Writes `mark` into the directory open at `dirfd`, mode 0600, under a temporary name renamed into
// place (a mark there is replaced). `shown` names the directory in messages. OSError when it
// cannot (no descriptor or space left, an I/O error).
void write_dir_mark(int dirfd, std::string_view mark, const std::string& shown);
// Writes a new mark (kDirMarkBytes from getrandom(2)) as above and returns it.
std::string write_dir_mark(int dirfd, const std::string& shown);

// The mark of the directory open at `dirfd`: the bytes of the regular file at its name
// (kDirMarkBytes + 1 at most, so that a longer file differs too); empty, which no mark is, for a
// link or anything but a regular file there, which no clean-up leaves; nothing when nothing is at
// its name. OSError, naming `shown`, when it cannot be read for another reason (no descriptor or
// memory left, access refused, an I/O error): that tells nothing of the directory.
std::optional<std::string> read_dir_mark(int dirfd, const std::string& shown);

}  // namespace runtime::fs
