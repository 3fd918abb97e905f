#pragma once
// libyaml's events for one input, read in batches. A big input is read ahead on a thread of the
// stream's own while the caller composes, so that libyaml's scanning and the building of values
// overlap; a small one is read on the caller's thread. Either way the caller sees the same events
// in the same order, and the same error where libyaml stops. One thread at a time uses a stream;
// at most a few batches (some MB) are read ahead of it.
#include <yaml.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/yaml/libyaml.hpp"

namespace runtime::yaml {

// One event. Its texts stay valid until the next call to `EventStream::next`.
struct Event {
    yaml_event_type_t type = YAML_NO_EVENT;
    bool plain = false;       // scalars: written without quotes or block style
    std::string_view text;    // scalars: the value
    std::string_view anchor;  // scalars, sequence and mapping starts: the anchor; aliases: the name
    std::string_view tag;     // scalars, sequence and mapping starts: the tag as written, resolved
};

class EventStream {
public:
    // `text` must outlive the stream. Inputs of `read_ahead_bytes` or more are read ahead.
    explicit EventStream(std::string_view text, size_t read_ahead_bytes = kReadAheadBytes);
    // Stops the read-ahead thread, if any, and waits for it.
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // The next event; after the stream end event, the stream end again. Where libyaml finds the
    // input malformed, raises ValueError with its problem and position.
    const Event& next();

    static constexpr size_t kReadAheadBytes = size_t{1} << 20;

private:
    // Event texts are kept as offsets into `bytes` while the batch fills (it may grow).
    struct Record {
        yaml_event_type_t type;
        bool plain;
        size_t text_size;
        size_t anchor_size;
        size_t tag_size;
        size_t at;  // text, then anchor, then tag, back to back in `bytes`
    };
    struct Batch {
        std::vector<Record> records;
        std::string bytes;
        std::exception_ptr failure;  // after the records: why reading stopped
        bool last = false;           // the stream end is among the records, or reading failed
        void clear();
    };

    void fill(Batch& batch);  // reads into an empty batch
    void read_ahead();        // the read-ahead thread
    void take_batch();        // makes the next batch current

    YamlParser parser_;

    Batch current_;
    size_t position_ = 0;
    Event event_;

    // Shared with the read-ahead thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> ready_;  // filled, in order
    std::vector<Batch> spare_;  // emptied, to fill again
    bool stop_ = false;
    std::thread reader_;
};

}  // namespace runtime::yaml
