#pragma once
// Every descriptor this process may open taken, for as long as the object lives: what runs
// meanwhile, on any thread, meets EMFILE at its first open. The soft limit is lowered to 1,024 at
// most first, so that filling it costs little; descriptors above it stay usable.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace support {

class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
    }
    ~DescriptorsUsedUp() { release(); }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    // Gives them back before the end of the scope.
    void release() {
        if (released_) return;
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
        taken_.clear();
        released_ = true;
    }

private:
    bool released_ = false;
    rlimit saved_{};
    std::vector<int> taken_;
};

}  // namespace support
