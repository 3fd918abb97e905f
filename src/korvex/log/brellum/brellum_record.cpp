// Task-log records: numbering, names, tags and the split into per-line parts.
#include "korvex/log/brellum/brellum.hpp"

#include <fcntl.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/unistr.h>

#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <typeinfo>

#include "korvex/log/brellum/brellum_record_state.hpp"
#include "runtime/logging/fork_locks.hpp"
#include "runtime/logging/level.hpp"
#include "runtime/logging/percent_format.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;
using runtime::Value;
using detail::kThreadCountLifetime;
using detail::thread_events;

const std::vector<std::pair<std::string_view, int>> BRELLUM_MSG_SEV_MAP = {
    {"EMERGENCY", 0}, {"ALERT", 1}, {"CRITICAL", 2}, {"ERROR", 3},
    {"WARNING", 4},   {"NOTICE", 5}, {"INFO", 6},    {"DEBUG", 7},
};

namespace {

// The running process's counter is one atomic; other pids (a parent's, after fork) sit in a
// locked map, so the hot path takes no lock.
struct Counters {
    std::atomic<long> own_pid{0};
    std::atomic<int64_t> own_next{0};
    std::mutex mutex;
    std::map<long, int64_t> others;
    // Guards opening /proc/<pid>/task for the thread count; a leaf lock, made fresh with the
    // others after fork (a thread of the parent may hold it at the moment of fork).
    std::mutex thread_count_mutex;
};
void lock_counters();
void unlock_counters();
void child_counters();
void recount_logging_threads_in_child();
Counters& counters() {
    static Counters* c = [] {
        auto* created = new Counters;
        logging::register_fork_lock(logging::kSequenceLock, {&lock_counters, &unlock_counters, &child_counters});
        return created;
    }();
    return *c;
}
void lock_counters() {
    counters().mutex.lock();
    counters().thread_count_mutex.lock();
}
void unlock_counters() {
    counters().thread_count_mutex.unlock();
    counters().mutex.unlock();
}
void child_counters() {
    auto& c = counters();
    new (&c.thread_count_mutex) std::mutex();
    recount_logging_threads_in_child();
    new (&c.mutex) std::mutex();
    // The parent's counter stays as an inherited entry; the child's own starts afresh.
    long parent = c.own_pid.load();
    if (parent != 0) c.others[parent] = c.own_next.load();
    c.own_pid.store(0);
    c.own_next.store(0);
}

std::string system_hostname() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}
std::atomic<std::string (*)()> hostname_source{&system_hostname};

// The host name, read once and again after fork and at each thread's first record (a machine's
// name changes rarely, and never between two records of one thread without a new thread or a
// fork in between that would notice). Replaced names are kept: another thread may be copying.
std::atomic<const std::string*> cached_hostname{nullptr};
void refresh_hostname() {
    std::string now = system_hostname();
    const std::string* old = cached_hostname.load(std::memory_order_acquire);
    if (!old || *old != now) cached_hostname.store(new std::string(std::move(now)), std::memory_order_release);
}

// Threads of this process that have created a record and not yet ended. Two or more of them
// answer the live-thread question without a system call.
std::atomic<int> logging_threads{0};
// The live-thread count read from the kernel, with the time of the reading; 0 when it must be
// read again (a thread started logging or ended, the process forked).
std::atomic<int> cached_threads{0};
std::atomic<double> cached_threads_at{0};

struct LoggingThread {
    bool counted = false;
    ~LoggingThread() {
        if (counted) {
            logging_threads.fetch_sub(1, std::memory_order_relaxed);
            cached_threads.store(0, std::memory_order_relaxed);
            thread_events.fetch_add(1, std::memory_order_relaxed);
        }
    }
};
thread_local LoggingThread this_logging_thread;

void count_logging_thread() {
    if (!this_logging_thread.counted) {
        this_logging_thread.counted = true;
        logging_threads.fetch_add(1, std::memory_order_relaxed);
        cached_threads.store(0, std::memory_order_relaxed);
        thread_events.fetch_add(1, std::memory_order_relaxed);
        refresh_hostname();
    }
}

// In a forked child only the forking thread lives on.
void recount_logging_threads_in_child() {
    logging_threads.store(this_logging_thread.counted ? 1 : 0);
    cached_threads.store(0);
    thread_events.fetch_add(1);
    refresh_hostname();
}

// The count of /proc/<pid>/task's entries (its link count is two plus one per thread), through a
// descriptor kept open.
int read_thread_count() {
    static std::atomic<int> fd{-1};
    static std::atomic<long> fd_pid{0};
    long pid = logging::current_pid();
    int current = fd.load(std::memory_order_acquire);
    if (current < 0 || fd_pid.load(std::memory_order_acquire) != pid) {
        std::lock_guard lock(counters().thread_count_mutex);
        current = fd.load();
        if (current < 0 || fd_pid.load() != pid) {
            int opened = ::open(("/proc/" + std::to_string(pid) + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (opened < 0) return 1;
            // The parent's descriptor, inherited by a forked child, is left open: another
            // thread may be reading through it.
            fd_pid.store(pid);
            fd.store(opened, std::memory_order_release);
            current = opened;
        }
    }
    struct stat st {};
    if (::fstat(current, &st) != 0 || st.st_nlink < 3) return 1;
    return static_cast<int>(st.st_nlink - 2);
}

void assign_hostname(std::string& out) {
    auto source = hostname_source.load(std::memory_order_relaxed);
    if (source != &system_hostname) {
        out = source();
        return;
    }
    const std::string* name = cached_hostname.load(std::memory_order_acquire);
    if (!name) {
        refresh_hostname();
        name = cached_hostname.load(std::memory_order_acquire);
    }
    logging::assign_field(out, *name);
}

std::string_view component(std::string_view name, int wanted) {
    int index = 1;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        if (index == wanted) return name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) return {};
        start = dot + 1;
        ++index;
    }
}

std::string upper(std::string_view s) {
    std::string out(s);
    bool ascii = true;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) return out;
    out.clear();
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toUpper().toUTF8String(out);
    return out;
}

}  // namespace

namespace detail {

// Live threads now. A process that never started a thread needs no question; two logging
// threads answer it; otherwise the kernel's count, read again when a thread started logging or
// ended, after fork, and a few milliseconds after the last reading otherwise (for threads that never log).
int live_threads() {
    count_logging_thread();
    if (__libc_single_threaded) return 1;
    if (int known = logging_threads.load(std::memory_order_relaxed); known > 1) return known;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const double now = logging::clock_seconds(ts);
    int cached = cached_threads.load(std::memory_order_relaxed);
    if (cached > 0 && now - cached_threads_at.load(std::memory_order_relaxed) < kThreadCountLifetime &&
        now >= cached_threads_at.load(std::memory_order_relaxed))
        return cached;
    int counted = read_thread_count();
    cached_threads_at.store(now, std::memory_order_relaxed);
    cached_threads.store(counted, std::memory_order_relaxed);
    return counted;
}

std::atomic<uint32_t> thread_events{0};
constinit thread_local KeptThreadCount kept_thread_count;

int live_threads_asked(long pid, double now) {
    if (__libc_single_threaded) return live_threads();
    const uint32_t events = thread_events.load(std::memory_order_relaxed);
    const int threads = live_threads();
    kept_thread_count = {pid, events, now, threads};
    return threads;
}

const std::string* shared_hostname() {
    if (hostname_source.load(std::memory_order_relaxed) != &system_hostname) return nullptr;
    const std::string* name = cached_hostname.load(std::memory_order_acquire);
    if (!name) {
        refresh_hostname();
        name = cached_hostname.load(std::memory_order_acquire);
    }
    return name;
}

}  // namespace detail

int64_t next_sequence_number(long pid) {
    auto& c = counters();
    long own = c.own_pid.load(std::memory_order_acquire);
    if (own == 0 && pid == logging::current_pid()) {
        std::lock_guard lock(c.mutex);
        if (c.own_pid.load(std::memory_order_relaxed) == 0) {
            // The counter is set before the pid is published: a thread that sees the pid
            // outside the lock must find the counter's start, not take a number about to be reset.
            auto inherited = c.others.find(pid);
            c.own_next.store(inherited == c.others.end() ? 0 : inherited->second, std::memory_order_relaxed);
            if (inherited != c.others.end()) c.others.erase(inherited);
            c.own_pid.store(pid, std::memory_order_release);
        }
        own = c.own_pid.load(std::memory_order_relaxed);
    }
    if (pid == own) return c.own_next.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(c.mutex);
    return c.others[pid]++;
}

std::string application_name(std::string_view name) {
    std::string_view chosen;
    if (name == "__main__") chosen = "SCRIPT";
    else if (name.starts_with("korvex.log.tcl.")) chosen = "TCL";
    else if (name.starts_with("korvex.stavrel.testscript.")) chosen = "SCRIPT";
    else if (name.starts_with("korvex.") || name.starts_with("brellum_shared.") || name.starts_with("regression.") ||
             name.starts_with("qex_shared."))
        chosen = component(name, 2);
    else
        chosen = component(name, 1);
    return upper(chosen);
}

std::string message_name(std::string_view name, std::string_view levelname) {
    if (name.starts_with("korvex.log.tcl.")) return upper(component(name, 4));
    return std::string(levelname);
}

int severity(std::string_view levelname) {
    // Each record asks: the map's names are told apart by their first letter (ERROR from
    // EMERGENCY by length), then compared whole.
    size_t entry = 0;
    switch (levelname.empty() ? '\0' : levelname[0]) {
        case 'E': entry = levelname.size() == 5 ? 3 : 0; break;
        case 'A': entry = 1; break;
        case 'C': entry = 2; break;
        case 'W': entry = 4; break;
        case 'N': entry = 5; break;
        case 'I': entry = 6; break;
        case 'D': entry = 7; break;
        default: return 6;
    }
    const auto& [name, sev] = BRELLUM_MSG_SEV_MAP[entry];
    return logging::same_text(name, levelname) ? sev : 6;
}

namespace {
// The bytes a line boundary starts with: the C0 ones, NEL's lead byte 0xC2, LS's and PS's 0xE2.
constexpr std::array<bool, 256> kBoundaryStart = [] {
    std::array<bool, 256> starts{};
    for (unsigned char c : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) starts[c] = true;
    return starts;
}();
}  // namespace

bool has_line_boundary(std::string_view text) {
    // Whole blocks are skipped up to the first one with a byte below 0x20 or a 0xC2/0xE2 byte
    // (0xE2 & 0xDF == 0xC2); from there the bytes are tested one by one. A lead byte without its
    // continuation is no boundary: the exact test is split_lines'.
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a block; the last block overlaps the one before, so a short text costs two.
    auto flagged = [&text](size_t at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const __m128i below_space = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
        const __m128i lead = _mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xDF))),
                                            _mm_set1_epi8(static_cast<char>(0xC2)));
        return _mm_movemask_epi8(_mm_or_si128(below_space, lead)) != 0;
    };
    if (text.size() >= 16) {
        while (i + 16 <= text.size() && !flagged(i)) i += 16;
        if (i + 16 > text.size()) {
            if (i == text.size() || !flagged(text.size() - 16)) return false;
            i = text.size() - 16;
        }
    }
#else
    // Eight bytes a word.
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const uint64_t below_space = (word - ones * 0x20) & ~word & highs;
        const uint64_t lead = (word & (ones * 0xDF)) ^ (ones * 0xC2);
        const uint64_t lead_found = (lead - ones) & ~lead & highs;
        if (below_space | lead_found) break;
    }
#endif
    for (; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!kBoundaryStart[c]) continue;
        if (c < 0x80) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    auto cut = [&](size_t end, size_t width) {
        lines.push_back(text.substr(start, end - start));
        i = end + width;
        start = i;
    };
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') cut(i, 2);
        else if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) cut(i, 1);
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) cut(i, 2);
        else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            cut(i, 3);
        else
            ++i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::optional<Value> BrellumFields::field(std::string_view key) const {
    if (key == "seqnum") return Value(static_cast<long long>(seqnum));
    if (key == "hostname") return Value(hostname);
    if (key == "tags") return Value(tags.text());
    if (key == "brellum_appname") return Value(brellum_appname);
    if (key == "brellum_sev") return Value(brellum_sev);
    if (key == "brellum_msgname") return Value(brellum_msgname);
    return std::nullopt;
}

bool BrellumFields::append_field(std::string_view key, std::string& out) const {
    // By length first: a record's every field passes through here.
    switch (key.size()) {
        case 6:
            if (key != "seqnum") return false;
            runtime::text::append_int(out, seqnum);
            return true;
        case 8:
            if (key != "hostname") return false;
            out += hostname;
            return true;
        case 4:
            if (key != "tags") return false;
            tags.append_text(out);
            return true;
        case 11:
            if (key != "brellum_sev") return false;
            runtime::text::append_int(out, brellum_sev);
            return true;
        case 15:
            if (key == "brellum_appname") out += brellum_appname;
            else if (key == "brellum_msgname") out += brellum_msgname;
            else return false;
            return true;
        default: return false;
    }
}

BrellumLogRecord::BrellumLogRecord(const logging::RecordArgs& args) : LogRecord(args) { set_fields(); }

bool BrellumLogRecord::rebuild(logging::RecordFactory factory, const logging::RecordArgs& args) {
    if (factory != &brellum_record_factory || typeid(*this) != typeid(BrellumLogRecord)) return false;
    assign(args);
    set_fields();
    return true;
}

size_t BrellumLogRecord::kept_room() const {
    size_t room = LogRecord::kept_room() + hostname.capacity() + brellum_appname.capacity() + brellum_msgname.capacity();
    if (parts_)
        for (const auto& part : *parts_) room += sizeof *part + part->kept_room();
    return room;
}

void BrellumLogRecord::set_fields() {
    parts_.reset();
    seqnum = next_sequence_number(process);
    assign_hostname(hostname);
    tags.clear();
    tags.set_process(process, processName);
    if (detail::live_threads() > 1) tags.set_thread(thread, threadName);
    // A thread logs through few loggers at few levels: the last name's application name and the
    // last level name's severity are kept.
    struct LastNames {
        std::string logger;
        std::string application;
        bool set = false;
        std::string levelname;
        int sev = 0;
        bool sev_set = false;
    };
    thread_local LastNames last;
    if (!last.set || !logging::same_text(last.logger, name)) {
        last.application = application_name(name);
        last.logger = name;
        last.set = true;
    }
    logging::assign_field(brellum_appname, last.application);
    if (!last.sev_set || !logging::same_text(last.levelname, levelname)) {
        last.sev = severity(levelname);
        last.levelname = levelname;
        last.sev_set = true;
    }
    brellum_sev = last.sev;
    if (name.starts_with("korvex.log.tcl.")) brellum_msgname = message_name(name, levelname);
    else logging::assign_field(brellum_msgname, levelname);
}

BrellumLogRecord::~BrellumLogRecord() = default;

bool BrellumLogRecord::is_single_line() const { return !parts_ && !has_line_boundary(message); }

std::vector<logging::LogRecord*> BrellumLogRecord::lines() {
    if (!parts_) {
        auto split = split_lines(message);
        if (split.size() < 2) return {this};
        std::vector<std::unique_ptr<BrellumLogRecordPart>> built;
        built.reserve(split.size());
        int total = static_cast<int>(split.size());
        for (int i = 0; i < total; ++i) built.push_back(std::make_unique<BrellumLogRecordPart>(*this, split[i], i + 1, total));
        parts_ = std::move(built);
    } else if (split_lines(message).size() < 2) {
        return {this};
    }
    std::vector<logging::LogRecord*> out;
    out.reserve(parts_->size());
    for (auto& p : *parts_) out.push_back(p.get());
    return out;
}

std::optional<Value> BrellumLogRecord::attribute(std::string_view key) const {
    if (auto v = field(key)) return v;
    return LogRecord::attribute(key);
}

bool BrellumLogRecord::append_attribute(std::string_view key, std::string& out) const {
    return append_field(key, out) || LogRecord::append_attribute(key, out);
}

BrellumLogRecordPart::BrellumLogRecordPart(const BrellumLogRecord& record, std::string_view line, int index, int total)
    : LogRecord(record), BrellumFields(record) {
    if (index > 1) seqnum = next_sequence_number(process);
    std::string part;
    runtime::text::append_int(part, record.seqnum);
    part += '.';
    runtime::text::append_int(part, index);
    part += '/';
    runtime::text::append_int(part, total);
    tags.set_part(std::move(part));
    message = std::string(line);
}

std::optional<Value> BrellumLogRecordPart::attribute(std::string_view key) const {
    if (auto v = field(key)) return v;
    return LogRecord::attribute(key);
}

bool BrellumLogRecordPart::append_attribute(std::string_view key, std::string& out) const {
    return append_field(key, out) || LogRecord::append_attribute(key, out);
}

void prepare_record_state() {
    counters();
    refresh_hostname();
    logging::current_pid();
    logging::current_process_name();
    logging::get_level_name(logging::INFO);
}

logging::LogRecordPtr brellum_record_factory(const logging::RecordArgs& args) {
    return std::make_unique<BrellumLogRecord>(args);
}

void set_hostname_source(std::string (*source)()) {
    hostname_source.store(source ? source : &system_hostname);
    logging::configuration_changed();
}

}  // namespace korvex::log::brellum
