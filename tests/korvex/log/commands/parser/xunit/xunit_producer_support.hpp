#pragma once
// Running a real test tool at test time; its report is served with support::ServedArchive.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/served_archive.hpp"

namespace xunit_test {

// Runs argv in `cwd` with output discarded; returns the exit status.
inline int run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using support::ServedArchive;

}  // namespace xunit_test
