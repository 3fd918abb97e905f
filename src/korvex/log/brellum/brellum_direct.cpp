// A one-line task-log record written straight from the log call: the line a BrellumLogRecord
// would give through the task-log format, without building the record. A thread's lines repeat
// all but their number, time and message, so the rest is kept per thread, as text.
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <typeinfo>

#include "korvex/log/brellum/brellum.hpp"
#include "korvex/log/brellum/brellum_record_state.hpp"
#include "runtime/logging/level.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::brellum {

namespace logging = runtime::logging;

namespace {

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

}  // namespace

bool TaskLogFormatter::format_direct(const logging::RecordArgs& args, std::string& out) {
    if (args.exc_info || args.extra || !args.sinfo.empty() || logging::record_identity_overridden() ||
        logging::get_log_record_factory() != &brellum_record_factory || !datefmt())
        return false;
    const std::string_view levelname = logging::standard_level_name(args.level);
    if (levelname.empty() || has_line_boundary(args.msg)) return false;
    const std::string* host = detail::shared_hostname();
    if (!host) return false;

    // What the record would read, in its order: time, process, number, live threads.
    const double created = logging::record_clock();
    const long pid = logging::current_pid();
    const std::string& pname = logging::current_process_name();
    const int64_t seqnum = next_sequence_number(pid);
    const bool with_thread = detail::live_threads_kept(created) > 1;
    ThreadLine& line = thread_line;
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
        line.middle_set = false;  // stays so should a step below throw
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
        line.head.assign(": ");
        line.head += *host;
        line.head += ": ";
        line.head += second_text(created, *datefmt());
        line.host = host;
        line.second = second;
    }

    char number[24];
    const size_t digits = static_cast<size_t>(std::to_chars(number, number + sizeof number, seqnum).ptr - number);
    const size_t start = out.size();
    out.resize(start + digits + line.head.size() + line.middle.size() + args.msg.size());
    char* at = out.data() + start;
    auto put = [&at](const char* data, size_t n) {
        logging::copy_bytes(at, data, n);
        at += n;
    };
    std::memcpy(at, number, digits);
    at += digits;
    put(line.head.data(), line.head.size());
    put(line.middle.data(), line.middle.size());
    put(args.msg.data(), args.msg.size());
    return true;
}

bool TaskLogHandler::prepare_direct(const logging::RecordArgs& args, std::string& text) {
    // Only the exact types: a derived handler or formatter may write its records otherwise.
    if (typeid(*this) != typeid(TaskLogHandler)) return false;
    logging::Formatter& formatter = current_formatter();
    if (typeid(formatter) != typeid(TaskLogFormatter)) return false;
    text.clear();
    if (!static_cast<TaskLogFormatter&>(formatter).format_direct(args, text)) return false;
    append_terminator(text);
    return true;
}

}  // namespace korvex::log::brellum
