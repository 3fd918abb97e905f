#include "korvex/log/commands/live/live_limits.hpp"

#include <string>

#include "korvex/configuration/configuration.hpp"
#include "runtime/error.hpp"

namespace korvex::log::commands {

namespace {

template <class T>
void read(const runtime::Value& logs, const char* name, T& field) {
    const std::string key = std::string("liveview.") + name;
    runtime::Value value = configuration::lookup(logs, key);
    if (value.is_null()) return;
    if (!value.is_int() || value.as_int() <= 0) {
        throw runtime::ValueError("logs." + key + " must be a positive whole number, not " + runtime::repr(value));
    }
    field = static_cast<T>(value.as_int());
}

}  // namespace

LiveLimits configured_limits(LiveLimits limits) {
    runtime::Value logs = configuration::configuration().get("logs", runtime::Value::new_map());
    if (!logs.is_map()) return limits;
    read(logs, "tails_per_session", limits.tails_per_session);
    read(logs, "tails_total", limits.tails_total);
    read(logs, "tail_low_water", limits.tail_low_water);
    read(logs, "heavy_reads_waiting", limits.heavy_reads_waiting);
    read(logs, "light_page_lines", limits.light_page_lines);
    read(logs, "encode_off_loop_bytes", limits.encode_off_loop_bytes);
    int64_t tree_ms = limits.tree_timeout.count();
    read(logs, "tree_timeout", tree_ms);
    limits.tree_timeout = std::chrono::milliseconds(tree_ms);
    read(logs, "sessions_total", limits.sessions_total);
    read(logs, "sessions_per_peer", limits.sessions_per_peer);
    read(logs, "queued_bytes_per_session", limits.queued_bytes_per_session);
    read(logs, "queued_bytes_total", limits.queued_bytes_total);
    return limits;
}

}  // namespace korvex::log::commands
