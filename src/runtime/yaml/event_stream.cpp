/*
 * Flattens libyaml's events into batches, each a list of records over one byte string, and `next`
 * walks them as views. With a reader thread, filled batches pass through `ready_` and used ones
 * return through `spare_`, both under `mutex_`; without one, `take_batch` fills the current batch
 * directly. A failure travels behind the records read before it, so it surfaces at the same event
 * in both modes.
 */
#include "runtime/yaml/event_stream.hpp"

#include <system_error>
#include <utility>

#include "runtime/error.hpp"
#include "runtime/text/format.hpp"
#include "runtime/yaml/yaml.hpp"

namespace runtime::yaml {

namespace {

// A batch closes at whichever comes first. Large enough that handing one over (a wake-up of
// the other thread, often) costs nothing next to reading it: 2048 events took 7% more CPU.
constexpr size_t kBatchEvents = 8192;
constexpr size_t kBatchBytes = size_t{512} << 10;
// Batches read ahead of the composer at most: bounds the memory a slow composer lets pile up.
constexpr size_t kBatchesAhead = 4;

std::string_view view(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

SyntaxError parse_error(const yaml_parser_t& p) {
    std::string context = p.context ? std::string(p.context) + ": " : std::string();
    return SyntaxError(context + (p.problem ? p.problem : "invalid YAML"), p.problem_mark.line + 1,
                       p.problem_mark.column + 1);
}

}  // namespace

// The base class is built before the members, so `problem` is formatted before it is moved from.
SyntaxError::SyntaxError(std::string problem, size_t line, size_t column)
    : ValueError(text::format("{} at line {}, column {}", problem, line, column)),
      problem_(std::move(problem)),
      line_(line),
      column_(column) {}

void EventStream::Batch::clear() {
    records.clear();
    bytes.clear();
    failure = nullptr;
    last = false;
}

EventStream::EventStream(std::string_view text, size_t read_ahead_bytes) {
    // libyaml refuses a null input even when it is empty (an empty mapped file has none).
    const char* input = text.empty() ? "" : text.data();
    yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(input), text.size());
    yaml_parser_set_encoding(parser_.get(), YAML_UTF8_ENCODING);
    if (text.size() >= read_ahead_bytes) {
        try {
            // If the start fails, `reader_` stays unjoinable, which is what `take_batch` and the
            // destructor test. Once running, the thread alone uses `parser_`.
            reader_ = std::thread([this] { read_ahead(); });
        } catch (const std::system_error&) {
            // No thread to be had: read on the caller's thread instead.
        }
    }
}

EventStream::~EventStream() {
    if (!reader_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the reader cannot miss it between testing its condition and going
        // to sleep. A reader busy in `fill` finishes that batch first, and the join waits for it.
        stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
}

const Event& EventStream::next() {
    // A loop, because a batch may hold no records, as when the first parse fails. After the last
    // batch the position stays at its end, so further calls repeat the stream end or rethrow the
    // failure.
    while (position_ == current_.records.size()) {
        if (current_.last) {
            if (current_.failure) std::rethrow_exception(current_.failure);
            event_ = Event{YAML_STREAM_END_EVENT};
            return event_;
        }
        take_batch();
    }
    // With `at` 10 and sizes 3, 2 and 4, the text starts at 10, the anchor at 13 and the tag at
    // 15. The views point into `current_.bytes`, which the next `take_batch` replaces.
    const Record& r = current_.records[position_++];
    const char* at = current_.bytes.data() + r.at;
    event_.type = r.type;
    event_.plain = r.plain;
    event_.text = std::string_view(at, r.text_size);
    event_.anchor = std::string_view(at + r.text_size, r.anchor_size);
    event_.tag = std::string_view(at + r.text_size + r.anchor_size, r.tag_size);
    return event_;
}

void EventStream::take_batch() {
    position_ = 0;
    if (!reader_.joinable()) {
        current_.clear();
        fill(current_);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        // Would wait forever after the last batch, since the reader has then ended; `next` checks
        // `last` before it comes here.
        changed_.wait(lock, [&] { return !ready_.empty(); });
        spare_.push_back(std::move(current_));
        current_ = std::move(ready_.front());
        ready_.pop_front();
    }
    // The reader may be asleep on a full queue.
    changed_.notify_all();
}

void EventStream::read_ahead() {
    for (bool last = false; !last;) {
        Batch batch;
        {
            std::unique_lock lock(mutex_);
            // With four batches waiting the reader sleeps. It is the sole producer, so the queue
            // cannot grow past that while it fills outside the lock.
            changed_.wait(lock, [&] { return stop_ || ready_.size() < kBatchesAhead; });
            if (stop_) return;
            if (!spare_.empty()) {
                batch = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        // Spare batches come back with their old contents; clearing keeps the capacity of the
        // record list for reuse.
        batch.clear();
        fill(batch);
        last = batch.last;
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(batch));
        }
        changed_.notify_all();
    }
}

// Lets no exception out, because one escaping on the reader thread would end the process; it is
// stored for `next` to rethrow.
void EventStream::fill(Batch& batch) {
    try {
        YamlEvent event;
        // Tested before each event, so one long scalar can carry a batch past the byte limit.
        while (batch.records.size() < kBatchEvents && batch.bytes.size() < kBatchBytes) {
            if (!event.next(parser_)) {
                batch.failure = std::make_exception_ptr(parse_error(*parser_.get()));
                batch.last = true;
                return;
            }
            const yaml_event_t& e = *event;
            std::string_view text, anchor, tag;
            bool plain = false;
            switch (e.type) {
                case YAML_SCALAR_EVENT:
                    text = std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
                    anchor = view(e.data.scalar.anchor);
                    tag = view(e.data.scalar.tag);
                    plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                    break;
                case YAML_ALIAS_EVENT: anchor = view(e.data.alias.anchor); break;
                case YAML_SEQUENCE_START_EVENT:
                    anchor = view(e.data.sequence_start.anchor);
                    tag = view(e.data.sequence_start.tag);
                    break;
                case YAML_MAPPING_START_EVENT:
                    anchor = view(e.data.mapping_start.anchor);
                    tag = view(e.data.mapping_start.tag);
                    break;
                default: break;
            }
            // `at` is the size before the append below. The texts must be copied now, since the
            // next `event.next` frees them.
            batch.records.push_back(Record{e.type, plain, text.size(), anchor.size(), tag.size(), batch.bytes.size()});
            batch.bytes.append(text).append(anchor).append(tag);
            if (e.type == YAML_STREAM_END_EVENT) {
                batch.last = true;
                return;
            }
        }
    } catch (...) {
        batch.failure = std::current_exception();
        batch.last = true;
    }
}

}  // namespace runtime::yaml
