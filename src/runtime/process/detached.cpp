#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/error.hpp"
#include "runtime/process/process.hpp"

namespace runtime::process {

std::string find_program(const std::string& program) {
    auto runnable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (program.empty()) return "";
    if (program.find('/') != std::string::npos) return runnable(program) ? program : "";
    const char* path_env = std::getenv("PATH");
    std::string search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t pos = 0;
    while (pos <= search.size()) {
        size_t end = search.find(':', pos);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(pos, end - pos);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (runnable(candidate)) return candidate;
        pos = end + 1;
    }
    return "";
}

void spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw ValueError("spawn_detached: empty argv");
    // Everything the children need is prepared here: between fork and exec in a threaded
    // process only async-signal-safe calls are allowed, so no allocation and no PATH search.
    std::string program = find_program(argv[0]);
    if (program.empty()) raise_os_error(argv[0], ENOENT);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t middle = ::fork();
    if (middle < 0) raise_os_error("fork", errno);
    if (middle == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            // The server's sockets and files are not the program's business.
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            // The program starts as from a shell: the signals that end it, and SIGPIPE, at
            // their defaults (a nohup'd or background server has some ignored), none blocked.
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(program.c_str(), args.data());
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) raise_os_error("fork", EAGAIN);
}

}  // namespace runtime::process
