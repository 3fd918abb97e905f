#pragma once
// A live view driven directly by a test, without a Socket.IO server: its replies are captured
// (CapturingEmits), and what the server and the reporter client would tell it (a session's
// queue, the reporter's connection) is set by the test. Loop thread only.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex/log/commands/live/liveview_engine.hpp"
#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"
#include "support/capturing_emits.hpp"

namespace support {

class CapturingLiveView : public CapturingEmits<korvex::log::commands::LiveViewSIO> {
public:
    using CapturingEmits::CapturingEmits;
    // The sessions ended by the view, in order.
    std::vector<std::string> ended;
    // Whether the reporter client is connected.
    bool connected = true;
    // What every session has waiting, as the Socket.IO server would say.
    size_t backlog = 0;
    // While set, a heavy reply of more than 200 bytes to session "s1" is held here (as if its
    // encoding were still running).
    bool hold_heavy = false;
    // Heavy replies sent so far.
    int heavy_sent = 0;

    // The "liveview" replies whose "cmd" is `cmd`, in order.
    std::vector<runtime::Value> replies(const std::string& cmd) const { return of("liveview", cmd); }
    // The texts of those replies, joined.
    std::string chunks(const std::string& cmd) const {
        std::string text;
        for (const auto& r : replies(cmd)) text += r.get("data").as_text();
        return text;
    }

protected:
    void end_session(const std::string& sid) override { ended.push_back(sid); }
    bool reporter_connected() const override { return connected; }
    std::optional<size_t> session_backlog(const std::string&) const override { return backlog; }
    runtime::aio::Task<void> emit_heavy(std::string event, runtime::Value data, std::string to, size_t size) override {
        using namespace std::chrono_literals;
        while (hold_heavy && to == "s1" && size > 200) co_await runtime::aio::sleep(5ms);
        ++heavy_sent;
        co_await CapturingEmits::emit_heavy(std::move(event), std::move(data), std::move(to), size);
    }
};

// Waits on the loop until `done` holds or `limit` passes. Limits only bound how long a failing
// test takes; "promptly" means well before a loaded machine's 30 s, "never" would never end.
inline runtime::aio::Task<bool> until(std::function<bool()> done,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using namespace std::chrono_literals;
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        co_await runtime::aio::sleep(10ms);
    }
    co_return true;
}

}  // namespace support
