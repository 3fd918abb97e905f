#pragma once
// Stand-in for the job runner, as far as task logs need it: the reporter client that learns
// where a forked child's task log landed in its parent's log.
//
// `init()` loads the module: it records "korvex.runvane" in the runtime's table of loaded
// modules, which is how other code knows it may use the runner. `runtime()` raises RuntimeError
// before `init()`. The client is replaceable (a simulated job forwards the updates to its
// reporter); the default one keeps them in memory. Set the client before forking workers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvex::runvane {

// Named fields, as the runner's keyword call has them.
struct LogfileData {
    std::string logfile;
    std::string parent_logfile;
    int64_t parent_logfile_size = 0;
};

class ReporterClient {
public:
    virtual ~ReporterClient() = default;
    // A child's log `logfile` was appended to `parent_logfile` at byte `parent_logfile_size`.
    // Thread-safe in the default client.
    virtual void update_logfile_data(const LogfileData& data);
    std::vector<LogfileData> updates() const;

private:
    mutable std::mutex mutex_;
    std::vector<LogfileData> updates_;
};

struct Reporter {
    std::shared_ptr<ReporterClient> client;  // no value: the runner has no reporter
};

struct Runtime {
    Reporter reporter;
};

void init();
Runtime& runtime();

}  // namespace korvex::runvane
