// Browser commands of the live view: any JSON a browser may send on "/liveview", dispatched
// against a small run directory. Each input ends with the browser's disconnect, which must end
// every tail it started.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "korvex/log/commands/live/liveview_engine.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/json/json.hpp"

namespace {

using korvex::log::commands::LiveViewOptions;
using korvex::log::commands::LiveViewSIO;

class QuietView : public LiveViewSIO {
public:
    using LiveViewSIO::LiveViewSIO;

protected:
    void emit(const std::string&, runtime::Value, const std::string&) override {}
    void end_session(const std::string& sid) override { disconnect(sid); }
    bool reporter_connected() const override { return true; }
};

const std::filesystem::path& run_dir() {
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("korvex-fuzz-live-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d / "sub");
        std::ofstream(d / "TaskLog.Task-1") << "line 1\nline 2\n";
        std::ofstream(d / "sub" / "notes.txt") << "notes\n";
        return d;
    }();
    return dir;
}

runtime::aio::Task<void> dispatch(QuietView* view, runtime::Value message) {
    try {
        co_await view->liveview("fuzz", std::move(message));
    } catch (...) {
        // A message that is not a mapping is refused by raising: that is its answer.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runtime::Value message;
    try {
        message = runtime::json::loads(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (...) {
        return 0;
    }
    auto view = std::make_unique<QuietView>(LiveViewOptions{.runinfo_dir = run_dir()});
    view->files_interval = std::chrono::milliseconds(5);
    auto& loop = runtime::aio::loop();
    loop.restart();
    boost::asio::co_spawn(loop, dispatch(view.get(), std::move(message)), boost::asio::detached);
    boost::asio::steady_timer end(loop, std::chrono::milliseconds(20));
    QuietView* target = view.get();
    end.async_wait([target](boost::system::error_code) { target->disconnect("fuzz"); });
    loop.run();
    return 0;
}
