// The fake job's suite tree, its task log and the events it reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "fakejob.hpp"
#include "korvex/reporter/protocol.hpp"
#include "runtime/error.hpp"
#include "runtime/fs/unique_fd.hpp"
#include "runtime/logging/level.hpp"

namespace fakejob {

using runtime::Map;

namespace {

// Plays one job: each scenario step writes to the current task's log, changes a tree of nodes or
// sends frames to the subscribers, and a start or stop does all three. Open nodes sit on a stack,
// with the task at the bottom and nested sections above it; a start attaches its node to the
// innermost open one and pushes it, a stop completes and pops it. The stack must be empty before
// the next task starts or the job ends. Tree and stack refer to the same node, so the code counts
// on copies of a Value sharing one map.
runtime::DateTime now() {
    auto t = std::chrono::system_clock::now();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    auto field = [](int v) { return static_cast<int16_t>(v); };
    return runtime::DateTime{tm.tm_year + 1900, field(tm.tm_mon + 1), field(tm.tm_mday), field(tm.tm_hour),
                             field(tm.tm_min), field(tm.tm_sec), static_cast<int32_t>(us % 1000000), std::nullopt};
}

// Both times carry local clock fields, and timegm reads them as if they were UTC: for two times
// with the same zone offset the offset cancels out.
double seconds_between(const runtime::DateTime& a, const runtime::DateTime& b) {
    auto as_seconds = [](const runtime::DateTime& d) {
        std::tm tm{};
        tm.tm_year = d.year - 1900;
        tm.tm_mon = d.month - 1;
        tm.tm_mday = d.day;
        tm.tm_hour = d.hour;
        tm.tm_min = d.minute;
        tm.tm_sec = d.second;
        return static_cast<double>(::timegm(&tm)) + d.microsecond / 1e6;
    };
    return std::round((as_seconds(b) - as_seconds(a)) * 1000.0) / 1000.0;
}

// An absent key and an explicit null both give the fallback. Another type is refused, not
// converted, so a name written as the number 5 raises an error.
std::string text_of(const Value& step, std::string_view key, std::string fallback = "") {
    const Value* v = step.find(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_text()) throw runtime::ValueError("step key '" + std::string(key) + "' must be a text");
    return v->as_text();
}

int level_of(const std::string& name) {
    if (name == "DEBUG") return runtime::logging::DEBUG;
    if (name == "WARNING") return runtime::logging::WARNING;
    if (name == "ERROR") return runtime::logging::ERROR;
    if (name == "CRITICAL") return runtime::logging::CRITICAL;
    return runtime::logging::INFO;
}

int64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Keeps `pace` events per second from `t0` on: waits only when ahead of the schedule.
Task<void> keep_pace(std::chrono::steady_clock::time_point t0, int64_t index, double pace) {
    if (pace <= 0) co_return;
    // Due times count from t0 and not from the previous event, so a late wake-up is caught up
    // instead of adding to the next delay. At pace 4, index 10 is due 2.5 s after t0.
    auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(index) / pace));
    auto left = due - std::chrono::steady_clock::now();
    if (left > std::chrono::milliseconds(1)) co_await runtime::aio::sleep(left);
}

}  // namespace

Job::Job(const Options& options, Server& server) : options_(options), server_(server) {
    fs::create_directories(options_.run_dir());
    handler_ = std::make_shared<korvex::log::brellum::TaskLogHandler>(std::nullopt);
    logger_ = &runtime::logging::get_logger("fakejob");
    logger_->set_propagate(false);
    logger_->set_level(runtime::logging::DEBUG);
    logger_->add_handler(handler_);
    tree_ = Value(Map{{"seq_num", next_seq_++}, {"fullid", options_.name}, {"name", options_.name},
                      {"type", "Job"}, {"starttime", now()}, {"stoptime", Value()}, {"runtime", Value()},
                      {"result", Value()}, {"tasks", Value::new_list()}});
}

Job::~Job() {
    // Detached before it is closed, so a record logged later under the same logger name can't
    // reach a closed handler.
    logger_->remove_handler(handler_.get());
    handler_->close();
}

// The size serves as a byte offset for section ranges. It is 0 before the first task and when stat
// fails, and it counts only what has reached the file.
int64_t Job::log_size() const {
    struct stat st{};
    if (task_log_.empty() || ::stat(task_log_.c_str(), &st) != 0) return 0;
    return st.st_size;
}

void Job::log_line(const std::string& text) { logger_->info(text); }

// Builds the node but does not attach it: the caller puts it in the tree and on the stack. It must
// run before the push, because the top of the stack is taken as the parent.
Value Job::open_node(const std::string& type, const std::string& name, const Value& step) {
    const Value& parent = open_.empty() ? tree_ : open_.back();
    Map node{{"seq_num", next_seq_++}, {"fullid", parent.at("fullid").as_text() + "." + name}, {"name", name},
             {"type", type}};
    if (type == "Step" || type == "step") {
        Value id = step.get("id");
        if (id.is_null()) {
            // Without an id a step is numbered by its place among all the parent's sections, steps
            // or not: after two siblings it becomes "3".
            const Value* siblings = parent.find("sections");
            id = std::to_string((siblings ? siblings->size() : 0) + 1);
        }
        node.set("id", id);
    }
    node.set("starttime", now());
    node.set("stoptime", Value());
    node.set("runtime", Value());
    node.set("result", Value());
    if (const Value* xref = step.find("xref")) node.set("xref", *xref);
    Value out(std::move(node));
    out.as_map().set("parent_seq_num", parent.at("seq_num"));
    return out;
}

void Job::emit(const std::string& event, const Value& node) {
    // The message is the node without its children, with the event name first.
    Map message{{"event", event}};
    for (const auto& [k, v] : node.as_map()) {
        if (k == "sections" || k == "tasks" || k == "processors" || k == "plugins") continue;
        message.set(k, v);
    }
    if (options_.stamp) message.set("emitted_ns", realtime_ns());
    Map frame{{"v", korvex::reporter::kProtocolVersion}, {"type", "event"}, {"data", Value(std::move(message))}};
    // Encoded once here, and the subscribers' queues share this one string. Encoding at once also
    // fixes the event's content, so later changes to the node do not show in it.
    server_.broadcast(std::make_shared<const std::string>(korvex::reporter::encode_frame(Value(std::move(frame)))));
}

void Job::start_task(const Value& step) {
    if (ended_) throw runtime::ValueError("the job has ended");
    if (!open_.empty()) throw runtime::ValueError("a task is still running");
    const std::string name = text_of(step, "name", "task" + std::to_string(tree_.at("tasks").size() + 1));
    // The name becomes a file name in the run directory and must stay one.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw runtime::ValueError("a task name must be a plain file name, not '" + name + "'");
    // Made absolute because the path goes out in events and in the tree, whose readers may run in
    // another directory.
    task_log_ = fs::absolute(options_.run_dir() / ("TaskLog." + name)).string();
    // Switched before the first log_line below, so that "Starting task" goes to the new task's
    // file.
    handler_->changeFile(task_log_);
    Value node = open_node("Task", name, step);
    node.as_map().set("logfile", task_log_);
    node.as_map().set("sections", Value::new_list());
    tree_.at("tasks").as_list().push_back(node);
    open_.push_back(node);
    log_line("Starting task " + name);
    emit("start_task", node);
}

void Job::start_section(const Value& step) {
    if (open_.empty()) throw runtime::ValueError("a section needs a running task");
    const std::string type = text_of(step, "type", "TestCase");
    // The default name takes the next number without using it up, so section7 also has seq_num 7.
    const std::string name = text_of(step, "name", "section" + std::to_string(next_seq_));
    // Taken before the "Starting section" line is logged, so that line falls inside the section's
    // range.
    const int64_t begin = log_size();
    Value node = open_node(type, name, step);
    node.as_map().set("logs", Value(Map{{"file", task_log_}, {"begin", begin}}));
    Value& siblings = open_.back().as_map()["sections"];
    if (siblings.is_null()) siblings = Value::new_list();
    siblings.as_list().push_back(node);
    open_.push_back(node);
    log_line("Starting section " + name);
    emit(type == "Step" ? "start_step" : "start_section", node);
}

void Job::close_node(const Value& node, const Value& step) {
    Map& n = node.as_map();
    Value stop = Value(now());
    n.set("stoptime", stop);
    n.set("runtime", seconds_between(n.at("starttime").as_datetime(), stop.as_datetime()));
    Map result{{"value", text_of(step, "result", "passed")}, {"reason", step.get("reason")}, {"data", step.get("data")}};
    n.set("result", Value(std::move(result)));
}

void Job::stop(const std::string& kind, const Value& step) {
    if (open_.empty()) throw runtime::ValueError("nothing is running");
    Value node = open_.back();
    const bool is_task = open_.size() == 1;
    // The bottom of the stack is the task, so a "section" stop is refused when one node is open
    // and a "task" stop when more are. The check precedes all changes, so a refused stop leaves
    // the tree as it was.
    if ((kind == "task") != is_task)
        throw runtime::ValueError(is_task ? "the running section is a task" : "sections are still running");
    const std::string name = node.at("name").as_text();
    std::string result = text_of(step, "result", "passed");
    // toupper is undefined for most negative values, hence the unsigned char. Only the log line
    // gets upper case; the node keeps the step's spelling.
    for (auto& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    log_line("The result of " + std::string(is_task ? "task " : "section ") + name + " is => " + result);
    if (!is_task) {
        Map& logs = node.at("logs").as_map();
        // Measured after the result line, which therefore belongs to the section. With begin 120
        // and a file of 300 bytes the size is 180; a nested section's range lies inside its
        // parent's.
        logs.set("size", log_size() - logs.at("begin").as_int());
    }
    close_node(node, step);
    open_.pop_back();
    const std::string type = node.at("type").as_text();
    emit(is_task ? "stop_task" : type == "Step" ? "stop_step" : "stop_section", node);
}

void Job::end(const Value& step) {
    if (ended_) throw runtime::ValueError("the job has ended already");
    if (!open_.empty()) throw runtime::ValueError("tasks or sections are still running");
    close_node(tree_, step);
    ended_ = true;
    emit("stop_testsuite", tree_);
    announce("ended");
}

Task<void> Job::write_lines(const Value& step) {
    if (open_.empty()) throw runtime::ValueError("log lines need a running task");
    const int64_t count = step.get("count", 1).as_int();
    const double rate = step.get("rate", 0).as_float();
    const std::string text = text_of(step, "text", "log line {i}");
    const int level = level_of(text_of(step, "level", "INFO"));
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count; ++i) {
        co_await keep_pace(t0, i, rate);
        std::string line = text;
        // Only the first {i} is replaced, counting from 1; text without it is written unchanged.
        if (auto at = line.find("{i}"); at != std::string::npos) line.replace(at, 3, std::to_string(i + 1));
        logger_->log(level, line);
    }
}

Task<void> Job::run_sections(const Value& step) {
    const int64_t count = step.get("count", 1).as_int();
    const double rate = step.get("rate", 0).as_float();  // events per second, two per section
    const int64_t lines = step.get("lines", 1).as_int();
    const Value section = Value(Map{{"type", step.get("type", "TestCase")}, {"name", Value()}});
    const Value result = Value(Map{{"result", step.get("result", "passed")}});
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count; ++i) {
        // Start and stop are separate events on one schedule: at rate 4, section 0 starts at 0 s
        // and stops at 0.25 s, and section 1 starts at 0.5 s.
        co_await keep_pace(t0, 2 * i, rate);
        section.as_map().set("name", "bulk_" + std::to_string(i + 1));
        start_section(section);
        for (int64_t l = 0; l < lines; ++l) log_line("bulk line " + std::to_string(l + 1));
        co_await keep_pace(t0, 2 * i + 1, rate);
        stop("section", result);
    }
}

Task<void> Job::run_step(const Value& step) {
    const std::string op = text_of(step, "op");
    if (op == "start_task") {
        start_task(step);
    } else if (op == "stop_task") {
        stop("task", step);
    } else if (op == "start_section" || op == "start_step") {
        Value s = step;
        if (op == "start_step") {
            // Copied in depth first, since setting the type on a shared map would alter the
            // caller's step.
            s = step.deep_copy();
            s.as_map().set("type", "Step");
        }
        start_section(s);
    } else if (op == "stop_section" || op == "stop_step") {
        stop("section", step);
    } else if (op == "log") {
        co_await write_lines(step);
    } else if (op == "sections") {
        co_await run_sections(step);
    } else if (op == "partial") {
        if (open_.empty()) throw runtime::ValueError("a partial line needs a running task");
        // Pushes out buffered records first, so the partial text lands after them in the file.
        handler_->flush();
        // Straight to the file: a record always ends its line, this deliberately does not.
        runtime::fs::UniqueFd fd(::open(task_log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        const std::string text = text_of(step, "text", "partial line");
        if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            runtime::raise_os_error(task_log_, errno);
    } else if (op == "sleep") {
        auto delay = std::chrono::duration<double>(step.get("seconds", 0).as_float());
        co_await runtime::aio::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    } else if (op == "raw") {
        std::string line;
        const std::string piece = text_of(step, "line");
        // The text goes out as it stands, with no frame built around it and one newline at the
        // very end: "ab" repeated 3 times sends ababab. That lets a scenario send lines that are
        // not valid frames.
        for (int64_t i = step.get("repeat", 1).as_int(); i > 0; --i) line += piece;
        line.push_back('\n');
        server_.broadcast(std::make_shared<const std::string>(std::move(line)));
    } else if (op == "drop") {
        server_.drop_subscribers();
    } else if (op == "end") {
        end(step);
    } else {
        throw runtime::ValueError("unknown step op '" + op + "'");
    }
}

}  // namespace fakejob
