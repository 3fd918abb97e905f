#pragma once
// Drives a `korvex-fakejob` child for live tests: started in step mode under a root directory,
// told what to do on its standard input, its replies read (with a timeout) from its standard
// output. The process is told to quit, and killed if it does not, when the object goes.
//
// Blocking; use it from the test thread while the viewer's loop runs elsewhere (LoopThread).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/fs/unique_fd.hpp"

namespace support {

class FakeJob {
public:
    // Stepped: the steps run when told; free: at once (after --wait-subscribers), as a real job's.
    enum class Mode { Stepped, Free };

    // `scenario` is the scenario file's JSON text (written under `root`); `args` are extra
    // options (e.g. "--archive-after", "0"). Waits for "ready".
    FakeJob(const std::filesystem::path& root, const std::string& name, const std::string& scenario,
            std::vector<std::string> args = {}, Mode mode = Mode::Stepped);
    ~FakeJob();
    FakeJob(const FakeJob&) = delete;
    FakeJob& operator=(const FakeJob&) = delete;

    std::string socketpath() const { return (run_dir() / "reporter.sock").string(); }
    std::filesystem::path run_dir() const { return root_ / "runinfo" / name_; }

    // Sends one control line and returns its reply ("ok 3", "subscribers 1", "error ...");
    // announcements read meanwhile ("ended", "archive ...") are kept for `wait_for`.
    std::string command(const std::string& line);
    // Waits for an announcement line starting with `prefix` and returns it.
    std::string wait_for(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Tells the job to quit (a free one: SIGTERM) and reaps it; the exit status.
    int quit();

    // Runs the fake job to completion with `args` (e.g. --stale) and returns its output.
    static std::string run_once(const std::vector<std::string>& args);

private:
    std::string read_line(std::chrono::milliseconds timeout);

    std::filesystem::path root_;
    std::string name_;
    Mode mode_;
    pid_t pid_ = -1;
    runtime::fs::UniqueFd to_job_;
    runtime::fs::UniqueFd from_job_;
    std::string buffer_;
    std::vector<std::string> announcements_;
};

// The path of the built korvex-fakejob.
std::string fakejob_path();

}  // namespace support
