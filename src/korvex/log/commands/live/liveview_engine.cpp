#include "korvex/log/commands/live/liveview_engine.hpp"

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

LiveViewSIO::LiveViewSIO(LiveViewOptions options) {
    if (options.runinfo_dir.empty()) return;
    throw runtime::RuntimeError(runtime::text::format(
        "Live viewing is not available yet: cannot follow the running job in {}", options.runinfo_dir.string()));
}

}  // namespace korvex::log::commands
