#pragma once
// POSIX path texts with the runtime's (posixpath) results, which std::filesystem does not give:
// dirname("//x.py") is "//", normpath keeps exactly two leading slashes and folds three or more
// into one. Pure text functions except expanduser, abspath, realpath and is_within.
#include <initializer_list>
#include <string>
#include <string_view>

namespace runtime::fs {

std::string dirname(std::string_view path);
std::string basename(std::string_view path);
// Each absolute part restarts the path; others are added with one "/".
std::string join(std::string_view first, std::initializer_list<std::string_view> rest);
inline std::string join(std::string_view a, std::string_view b) { return join(a, {b}); }
// Folds "." and "x/.." and repeated slashes, lexically (symlinks are not consulted).
std::string normpath(std::string_view path);
// "~" and "~/x" from $HOME (or the password database); "~name/x" from the password database.
// Unknown users leave the path unchanged.
std::string expanduser(std::string_view path);
// normpath of the path joined to the working directory.
std::string abspath(std::string_view path);
// Symlinks resolved in the part of the path that exists; the rest folded lexically.
std::string realpath(std::string_view path);

// Containment for paths that come from outside: true when `path` (taken relative to `base`
// when it is relative) resolves, symlinks followed, to `base` itself or to something below it.
bool is_within(std::string_view base, std::string_view path);

}  // namespace runtime::fs
