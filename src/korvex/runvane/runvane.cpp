/*
 * Keeps one process-wide runner object, created by `init()` and handed out by `runtime()`. Its
 * default client appends log positions to a vector under a mutex. Callers must run `init()` first,
 * since `runtime()` raises while the pointer is null.
 */
#include "korvex/runvane/runvane.hpp"

#include "runtime/error.hpp"
#include "runtime/process/after_fork.hpp"

namespace korvex::runvane {

namespace {
constexpr const char* kModuleName = "korvex.runvane";
Runtime* loaded = nullptr;
std::once_flag load_once;
}  // namespace

void ReporterClient::update_logfile_data(const LogfileData& data) {
    std::lock_guard lock(mutex_);
    updates_.push_back(data);
}

// Returns a copy made under the lock, so the caller can iterate while other threads append.
std::vector<LogfileData> ReporterClient::updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

void init() {
    std::call_once(load_once, [] {
        // Never destroyed: exit finalizers may report after static destruction began.
        loaded = new Runtime{Reporter{std::make_shared<ReporterClient>()}};
        ::runtime::process::mark_module_loaded(kModuleName);
    });
}

Runtime& runtime() {
    if (!loaded) throw ::runtime::RuntimeError("korvex.runvane is not loaded");
    return *loaded;
}

}  // namespace korvex::runvane
