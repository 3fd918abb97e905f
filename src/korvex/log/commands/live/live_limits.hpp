#pragma once
// What one browser, and all of them together, may take from the live view. Real use is a handful
// of browser tabs following task logs of up to gigabytes; the defaults leave that plenty of room
// and stop a page that opens tails, reads or sessions without end. Tests lower them.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvex::log::commands {

struct LiveLimits {
    // Running tails (task logs, run files, section logs): each holds a `tail` process, a pipe
    // and the followed file open.
    size_t tails_per_session = 16;
    size_t tails_total = 128;
    // A tail stops reading its pipe while its session has more than this waiting to be sent:
    // a browser that does not read holds back `tail`, not our memory.
    size_t tail_low_water = size_t{1} << 20;
    // Heavy reads (a section's whole range, or a page of more than `light_page_lines` lines) run
    // one at a time per session; this many more may wait their turn, further ones are refused.
    size_t heavy_reads_waiting = 4;
    int64_t light_page_lines = 1000;
    // A reply whose log text is at least this big is encoded on a worker, not on the loop.
    size_t encode_off_loop_bytes = size_t{256} << 10;
    // The reporter's answer to one test-suite tree request.
    std::chrono::milliseconds tree_timeout{15000};

    // Socket.IO sessions: in all, and from one peer address.
    size_t sessions_total = 256;
    size_t sessions_per_peer = 64;
    // Bytes waiting to be sent: per session (a session past it is closed) and for the whole
    // server (past it, a session that already has something waiting is closed rather than fed).
    size_t queued_bytes_per_session = size_t{64} << 20;
    size_t queued_bytes_total = size_t{256} << 20;
};

// `limits` with what the configuration sets under "logs" as "liveview.<name>" (the names of the
// fields above; "liveview.tree_timeout" in milliseconds). A value that is not a positive whole
// number raises ValueError naming the key.
LiveLimits configured_limits(LiveLimits limits);

}  // namespace korvex::log::commands
