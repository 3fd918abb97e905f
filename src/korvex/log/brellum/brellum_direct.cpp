// A one-line task-log record written straight from the log call: the line a BrellumLogRecord
// would give through the task-log format, without building the record. A thread's lines repeat
// all but their number, time and message, so the rest is kept per thread, as text.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <shared_mutex>
#include <string>
#include <typeinfo>

#include "korvex/log/brellum/brellum.hpp"
#include "korvex/log/brellum/brellum_record_state.hpp"
#include "runtime/logging/level.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;

namespace {

// Room before a line's fixed part for its number, written right-aligned.
constexpr size_t kNumberRoom = 24;
// Bytes of line room a thread keeps after a long message.
constexpr size_t kKeptLineRoom = 16 * 1024;

struct ThreadLine {
    // The thread's identity in process `identity_pid`.
    long identity_pid = 0;
    uint64_t identity_tid = 0;
    const std::string* identity_name = nullptr;
    // ": {hostname}: {asctime}" for this host name text and second.
    const std::string* host = nullptr;
    std::time_t second = 0;
    std::string head;
    // ": %{appname}-{sev}-{msgname}: {tags}: " for these.
    bool middle_set = false;
    std::string logger;
    int level = 0;
    long pid = 0;
    std::string pname;
    bool with_thread = false;
    uint64_t tid = 0;
    std::string tname;
    std::string middle;
    // The thread's last line, kept in place: its number right-aligned in the first kNumberRoom
    // bytes (from `number_at`), head and middle up to `fixed_end` (0: to be laid out), then the
    // message and terminator. A thread's next number is most often the last one plus one, which
    // is a digit or two to change. Plain bytes: a string would zero what the message overwrites.
    std::unique_ptr<char[]> text;
    size_t room = 0;
    size_t fixed_end = 0;
    size_t number_at = kNumberRoom;
    int64_t number = -1;
    // The line was last made in full by `formatter` at this configuration generation: while both
    // stay, the process, the thread's identity and what the record factory and seams would give
    // are as they were, and a record of the same logger and level needs only its time, host and
    // live-thread answer checked.
    uint64_t generation = 0;
    const TaskLogFormatter* formatter = nullptr;
};
thread_local ThreadLine thread_line;

// floor() of a record's time, as the formatter takes its second.
std::time_t whole_second(double seconds) {
    auto whole = static_cast<std::time_t>(seconds);
    return static_cast<double>(whole) > seconds ? whole - 1 : whole;
}

// The fields between the time and the message, as append_tasklog_line and the tags write them.
void build_middle(ThreadLine& line, std::string_view logger, std::string_view levelname) {
    std::string& out = line.middle;
    out.assign(": %");
    out += application_name(logger);
    out += '-';
    runtime::text::append_int(out, severity(levelname));
    out += '-';
    if (logger.starts_with("korvex.log.tcl.")) out += message_name(logger, levelname);
    else out += levelname;
    out += ": %[pid=";
    runtime::text::append_int(out, line.pid);
    out += "][pname=";
    out += line.pname;
    out += ']';
    if (line.with_thread) {
        out += "[tid=";
        runtime::text::append_int(out, static_cast<int64_t>(line.tid));
        out += "][tname=";
        out += line.tname;
        out += ']';
    }
    out += ": ";
}

// Gives the line room for `size` bytes, keeping its fixed part; a long message's room is given
// back at the next short one.
void make_room_afresh(ThreadLine& line, size_t size) {
    const size_t wanted = std::max(size, size_t{256});
    auto text = std::make_unique_for_overwrite<char[]>(wanted);
    if (line.text) std::memcpy(text.get(), line.text.get(), line.fixed_end);
    line.text = std::move(text);
    line.room = wanted;
}
inline void make_room(ThreadLine& line, size_t size) {
    if (size > line.room || (line.room > kKeptLineRoom && size <= kKeptLineRoom)) make_room_afresh(line, size);
}

// Lays out the number's room, head and middle; the number is written afresh.
void lay_out(ThreadLine& line) {
    line.fixed_end = 0;  // stays so should a step below throw
    make_room(line, kNumberRoom + line.head.size() + line.middle.size());
    char* at = line.text.get() + kNumberRoom;
    std::memcpy(at, line.head.data(), line.head.size());
    std::memcpy(at + line.head.size(), line.middle.data(), line.middle.size());
    line.number = -1;
    line.number_at = kNumberRoom;
    line.fixed_end = kNumberRoom + line.head.size() + line.middle.size();
}

// Writes `number` right-aligned before the fixed part.
void put_number(ThreadLine& line, int64_t number) {
    char* text = line.text.get();
    if (number == line.number + 1 && line.number >= 0) {
        size_t at = kNumberRoom;
        while (at > line.number_at && text[at - 1] == '9') text[--at] = '0';
        if (at == line.number_at) text[--line.number_at] = '1';
        else ++text[at - 1];
    } else {
        char digits[24];
        const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits);
        line.number_at = kNumberRoom - n;
        std::memcpy(text + line.number_at, digits, n);
    }
    line.number = number;
}

// The last nanosecond count of a second whose record time, as seconds in a double, surely floors
// to that second: nearer the next one, the sum may round up to it, and the full way decides.
constexpr long kSurelyThisSecond = 999'000'000;

// Puts the message and terminator after the line's fixed part and the number before it.
std::string_view finish_line(ThreadLine& line, std::string_view msg, std::string_view terminator, int64_t number) {
    const size_t end = line.fixed_end + msg.size() + terminator.size();
    make_room(line, end);
    char* text = line.text.get();
    logging::copy_bytes(text + line.fixed_end, msg.data(), msg.size());
    logging::copy_bytes(text + line.fixed_end + msg.size(), terminator.data(), terminator.size());
    put_number(line, number);
    return std::string_view(text + line.number_at, end - line.number_at);
}

}  // namespace

bool TaskLogFormatter::format_direct(const logging::RecordArgs& args, std::string_view terminator, std::string_view& out) {
    ThreadLine& line = thread_line;
    if (line.generation != logging::configuration_generation() || line.formatter != this || line.fixed_end == 0 ||
        line.level != args.level || args.exc_info || args.extra || !args.sinfo.empty() || !logging::same_text(line.logger, args.name))
        return format_direct_afresh(args, terminator, out);
    if (has_line_boundary(args.msg)) return false;
    // The checks the full way makes per record; anything else sends the record there.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != line.second || now.tv_nsec > kSurelyThisSecond || detail::shared_hostname() != line.host)
        return format_direct_afresh(args, terminator, out);
    const double created = logging::clock_seconds(now);
    if ((detail::live_threads_kept(line.pid, created) > 1) != line.with_thread) return format_direct_afresh(args, terminator, out);
    out = finish_line(line, args.msg, terminator, next_sequence_number(line.pid));
    return true;
}

bool TaskLogFormatter::format_direct_afresh(const logging::RecordArgs& args, std::string_view terminator, std::string_view& out) {
    // Read first: a change made while the line is made leaves the line to be made again.
    const uint64_t generation = logging::configuration_generation();
    if (args.exc_info || args.extra || !args.sinfo.empty() || logging::record_identity_overridden() ||
        logging::get_log_record_factory() != &brellum_record_factory || !datefmt())
        return false;
    ThreadLine& line = thread_line;
    // The level's name was standard when the middle was made for it.
    std::string_view levelname;
    if (!line.middle_set || line.level != args.level) {
        levelname = logging::standard_level_name(args.level);
        if (levelname.empty()) return false;
    }
    if (has_line_boundary(args.msg)) return false;
    const std::string* host = detail::shared_hostname();
    if (!host) return false;

    // What the record would read, in its order: time, process, number, live threads.
    const double created = logging::record_clock();
    const long pid = logging::current_pid();
    const std::string& pname = logging::current_process_name();
    const int64_t seqnum = next_sequence_number(pid);
    const bool with_thread = detail::live_threads_kept(pid, created) > 1;
    // The thread's id changes only with the process (a forked child's thread); its name is the
    // text the runtime keeps for it, which stays where it is.
    if (line.identity_pid != pid) {
        line.identity_pid = 0;
        line.identity_tid = logging::current_thread_id();
        line.identity_name = &logging::current_thread_name();
        line.identity_pid = pid;
    }
    const uint64_t tid = line.identity_tid;
    const std::string* tname = line.identity_name;

    if (!line.middle_set || line.level != args.level || line.pid != pid || line.with_thread != with_thread ||
        (with_thread && (line.tid != tid || !logging::same_text(line.tname, *tname))) ||
        !logging::same_text(line.logger, args.name) || !logging::same_text(line.pname, pname)) {
        if (levelname.empty()) levelname = logging::standard_level_name(args.level);
        line.middle_set = false;  // stays so should a step below throw
        line.fixed_end = 0;
        line.logger.assign(args.name);
        line.level = args.level;
        line.pid = pid;
        line.pname = pname;
        line.with_thread = with_thread;
        line.tid = tid;
        line.tname = *tname;
        build_middle(line, args.name, levelname);
        line.middle_set = true;
    }
    const std::time_t second = whole_second(created);
    if (line.host != host || line.second != second) {
        line.host = nullptr;
        line.fixed_end = 0;
        line.head.assign(": ");
        line.head += *host;
        line.head += ": ";
        line.head += second_text(created, *datefmt());
        line.host = host;
        line.second = second;
    }
    if (line.fixed_end == 0) lay_out(line);
    out = finish_line(line, args.msg, terminator, seqnum);
    line.generation = generation;
    line.formatter = this;
    return true;
}

bool TaskLogHandler::handle_direct(const logging::RecordArgs& args) {
    // A derived handler may prepare or write its lines otherwise: it goes the base class's way.
    if (typeid(*this) != typeid(TaskLogHandler)) return Handler::handle_direct(args);
    if (args.level < level()) return true;
    std::string_view line;
    try {
        if (!TaskLogHandler::prepare_direct(args, line)) return false;
    } catch (...) {
        report_error(nullptr, &args);
        return true;
    }
    // A thread holding the lock exclusively (a re-entrant record) would wait for itself here.
    if (!mutex().held_by_this_thread()) {
        std::shared_lock lock(mutex());
        if (logging::FdStream* file = shared_append_file()) {
            try {
                file->FdStream::write(line);
            } catch (...) {
                report_error(nullptr, &args);
            }
            return true;
        }
    }
    write_direct_line(line, args);
    return true;
}

bool TaskLogHandler::prepare_direct(const logging::RecordArgs& args, std::string_view& line) {
    // Only the exact types: a derived handler or formatter may write its records otherwise.
    if (typeid(*this) != typeid(TaskLogHandler)) return false;
    logging::Formatter& formatter = current_formatter();
    if (typeid(formatter) != typeid(TaskLogFormatter)) return false;
    return static_cast<TaskLogFormatter&>(formatter).format_direct(args, terminator, line);
}

}  // namespace korvex::log::brellum
