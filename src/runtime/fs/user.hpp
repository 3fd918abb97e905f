#pragma once
// Who runs the process, without asking the terminal: services, CI jobs and detached runs have no
// controlling terminal, so getlogin() is not used.
#include <filesystem>
#include <string>

namespace runtime::fs {

// The name of the process's effective user from the password database; LOGNAME or USER when the
// database has no entry for it. Raises OSError when neither gives a name.
std::string login_name();

// HOME when set and not empty, else the effective user's home from the password database.
// Raises OSError when neither is known.
std::filesystem::path home_directory();

}  // namespace runtime::fs
