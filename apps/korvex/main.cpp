// The `korvex` command line: `korvex logs view [archive]` and `korvex logs list`.
#include <csignal>
#include <memory>
#include <optional>
#include <string_view>

#include "korvex/cli/base.hpp"
#include "korvex/log/commands/cli/logs.hpp"
#include "korvex/log/init.hpp"
#include "runtime/process/executable.hpp"
#include "runtime/process/stop_signals.hpp"
#include "runtime/value/heap_growth.hpp"

namespace {

// `logs view` parses whole results; other commands (`--help`, `logs list`) build nothing big and
// should not pay for a second start.
bool parses_results(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "logs" && std::string_view(argv[i + 1]) == "view") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Where korvex is installed (its web application, the shared archive root) is told from the
    // path it was started by, before a relative one loses its meaning: the working directory
    // removed or a descriptor number reused.
    runtime::process::executable_path();
    const bool viewing = parses_results(argc, argv);
    // The viewer ends through its clean-up whenever it is stopped, from its first instruction
    // on: a stop signal that comes before the handlers are in place (through the re-exec, the
    // configuration, the archive search) waits, blocked, instead of killing it or dumping core,
    // and one inherited as ignored is not lost. The mask and what is pending survive the exec.
    if (viewing) runtime::process::block_stop_signals();
    // A console that goes away (the reader of a `| tee` ended, an ssh session closed) must not
    // kill the viewer at its next line: the write fails instead, and the line is dropped.
    // Children get the default back (runtime::process sets it for them).
    std::signal(SIGPIPE, SIG_IGN);
    if (viewing) runtime::exec_with_huge_page_heaps(argv);
    runtime::set_heap_growth();
    // Opened before any thread starts, so every thread takes the stop signals alike.
    std::optional<runtime::process::StopSignals> stop_signals;
    if (viewing) stop_signals.emplace();
    korvex::log::init();
    return korvex::cli::main(argc, argv, {std::make_shared<korvex::log::commands::logs::LogsCommand>()});
}
