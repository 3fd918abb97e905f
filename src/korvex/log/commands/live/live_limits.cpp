/*
 * Overlays the configured "logs.liveview." counts on the limits passed in, field by field, and
 * returns the adjusted copy.
 */
#include "korvex/log/commands/live/live_limits.hpp"

#include <string>

#include "korvex/configuration/configuration.hpp"

namespace korvex::log::commands {

namespace {

template <class T>
void read(const configuration::Configuration& cfg, const char* name, T& field) {
    // An unset key leaves the field as the caller gave it, so the incoming limits serve as the
    // defaults.
    if (auto value = cfg.get_count(std::string("logs.liveview.") + name)) field = static_cast<T>(*value);
}

}  // namespace

LiveLimits configured_limits(LiveLimits limits) {
    const auto& cfg = configuration::configuration();
    read(cfg, "tails_per_session", limits.tails_per_session);
    read(cfg, "tails_total", limits.tails_total);
    read(cfg, "tail_low_water", limits.tail_low_water);
    read(cfg, "heavy_reads_waiting", limits.heavy_reads_waiting);
    read(cfg, "light_page_lines", limits.light_page_lines);
    read(cfg, "encode_off_loop_bytes", limits.encode_off_loop_bytes);
    // A duration cannot go through read's cast to the field type and back, so it travels as a
    // plain millisecond count: unset, 15000 goes in and 15000 ms comes out.
    int64_t tree_ms = limits.tree_timeout.count();
    read(cfg, "tree_timeout", tree_ms);
    limits.tree_timeout = std::chrono::milliseconds(tree_ms);
    read(cfg, "sessions_total", limits.sessions_total);
    read(cfg, "sessions_per_peer", limits.sessions_per_peer);
    read(cfg, "queued_bytes_per_session", limits.queued_bytes_per_session);
    read(cfg, "queued_bytes_total", limits.queued_bytes_total);
    return limits;
}

}  // namespace korvex::log::commands
