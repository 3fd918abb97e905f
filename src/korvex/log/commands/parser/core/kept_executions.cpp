// The executions of a kept model's sections, scanned once each.

// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "korvex/log/commands/parser/core/kept_executions.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "runtime/json/json.hpp"
#include "runtime/json/json_string.hpp"

namespace korvex::log::commands::parser {

using runtime::aio::Task;
using Id = KeptExecutions::Scan::Id;

namespace {

// Hex digit values of the lower-case digits, -1 for every other byte.
constexpr std::array<int8_t, 256> kHexValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
    return t;
}();

// The 16 bytes of a uuid's lower-case text form (8-4-4-4-12 hex digits); nothing for any other text.
std::optional<Id> id_bytes(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    Id id{0, 0};
    int bad = 0;  // any digit's -1 sets the sign bit: one test at the end
    int digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        const int v = kHexValue[static_cast<unsigned char>(text[i])];
        bad |= v;
        uint64_t& half = id[digits < 16 ? 0 : 1];
        half = half << 4 | static_cast<uint64_t>(v & 0xF);
        ++digits;
    }
    if (bad < 0) return std::nullopt;
    return id;
}

// The same number from the id's bytes.
Id id_of(const runtime::uuid::Bytes& b) {
    Id id{0, 0};
    for (size_t i = 0; i < b.size(); ++i) id[i / 8] = id[i / 8] << 8 | b[i];
    return id;
}

// The list answer, written as the scan goes: a string whose bytes past `used_` are room, so
// that each literal neither grows nor cuts it (see runtime::json::put_json_string).
class AnswerWriter {
public:
    // `room`: the capacity to reserve, a guess; what goes unused is never touched.
    explicit AnswerWriter(size_t room) {
        out_.reserve(room);
        put("[");
    }

    // Appends the execution as LogExecute::to_json writes it in a list answer.
    void add(const LogExecute& e) {
        put(first_ ? "{" : ", {");
        first_ = false;
        key("execute_id");
        text(e.execute_id);
        if (e.title) {
            put(", ");
            key("title");
            text(*e.title);
        }
        put(", ");
        key("execute_type");
        text(e.execute_type);
        put(", ");
        key("device");
        text(e.device);
        put(", ");
        key("start_time");
        if (e.start_time.is_text()) {
            text(e.start_time.as_text());
        } else {
            put(runtime::json::dumps(e.start_time, options_));
        }
        if (e.logs) {
            put(", ");
            key("logs");
            text(*e.logs);
        }
        put("}");
    }

    std::string finish() && {
        put("]");
        out_.resize(used_);
        return std::move(out_);
    }

private:
    void put(std::string_view s) { runtime::json::put_raw(out_, used_, s); }
    void key(std::string_view name) {
        put("\"");
        put(name);
        put("\": ");
    }
    void text(std::string_view s) { runtime::json::put_json_string(out_, used_, s, options_.ensure_ascii); }

    const runtime::json::DumpOptions options_{};
    std::string out_;
    size_t used_ = 0;
    bool first_ = true;
};

}  // namespace

Task<std::shared_ptr<const KeptExecutions::Scan>> KeptExecutions::scan(std::shared_ptr<LogSection> section) {
    auto same = [key = section.get()](const Kept& k) { return k.section.get() == key; };
    if (auto it = std::find_if(kept_.begin(), kept_.end(), same); it != kept_.end()) {
        std::rotate(it, it + 1, kept_.end());
        co_return kept_.back().scan;
    }
    auto made = std::make_shared<Scan>();
    // Room for an answer as long as the section's log: a list of commands is shorter than their
    // banners. Reserved once, so the answer is neither copied as it grows nor copied to its size
    // at the end (untouched room is no memory).
    constexpr int64_t kMaxRoom = int64_t{1} << 30;
    const int64_t window = section->log_size > 0 ? std::min(section->log_size, kMaxRoom) : int64_t{1} << 20;
    auto answer = std::make_shared<AnswerWriter>(static_cast<size_t>(window));
    // Room for an entry per shortest banner line, reserved as the answer is (a tagged line with
    // the shortest banner, "+++ d: ping +++", is longer than this).
    constexpr int64_t kShortestBannerLine = 32;
    made->executions.reserve(static_cast<size_t>(window / kShortestBannerLine));
    // On the scanning thread; `made` and `answer` are the scan's alone until it completes, and
    // held by it for as long as it runs.
    LogSection::ExecutionSink sink = [made, answer](const LogExecute& e, const runtime::uuid::Bytes& id) {
        answer->add(e);
        made->executions.push_back({id_of(id), {e.start_line, e.end_line}});
    };
    co_await section->scan_executions(std::move(sink));
    made->answer = std::make_shared<const std::string>(std::move(*answer).finish());
    // Another request may have scanned the same section meanwhile: one entry per section.
    std::erase_if(kept_, same);
    if (kept_.size() >= kKeptSections) kept_.erase(kept_.begin());
    kept_.push_back({section, made});
    co_return made;
}

Task<std::shared_ptr<LogExecute>> KeptExecutions::execution(std::shared_ptr<LogSection> section,
                                                            std::string execution_uuid) {
    std::shared_ptr<const Scan> found = co_await scan(section);
    const auto id = id_bytes(execution_uuid);
    if (!id) co_return nullptr;
    auto look = [found, wanted = *id]() -> std::optional<Scan::Lines> {
        for (const Scan::Entry& entry : found->executions)
            if (entry.id[0] == wanted[0] && entry.id[1] == wanted[1]) return entry.lines;
        return std::nullopt;
    };
    const std::optional<Scan::Lines> lines = co_await runtime::aio::offload_cpu(std::move(look));
    if (!lines) co_return nullptr;
    LogExecute::Opening o;
    o.start_line = lines->start_line;
    o.logfile = section->logfile;
    o.execute_id = execution_uuid;
    o.section_log_start = section->log_start;
    o.section_log_size = section->log_size;
    auto execution = std::make_shared<LogExecute>(*section->archive, std::move(o));
    execution->end_line = lines->end_line;
    co_return execution;
}

}  // namespace korvex::log::commands::parser
