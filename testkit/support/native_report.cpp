/*
 * Builds a report tree of made-up tasks and sections from a spec, and can write it as JSON or
 * block-style YAML beside its task logs. Each task fills one log while its sections are being
 * built, so a section's byte range comes from the log's length before and after its lines. Results
 * and times are fixed, so the same spec gives the same document. The YAML half walks the tree
 * recursively: non-empty lists and maps are laid out over several lines, and everything else is
 * written as a scalar on one line.
 */
#include "support/native_report.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "runtime/json/json.hpp"
#include "runtime/text/format.hpp"

namespace support {

using runtime::Map;
using runtime::Value;

namespace {

// The two times lie ten minutes apart, which set_times repeats as a runtime of 600 seconds, so the
// three must change together. The log lines and the job id spell out the same start time.
constexpr const char* kStart = "2021-03-04 10:11:12";
constexpr const char* kStop = "2021-03-04 10:21:12";

// Collects one task's log and hands out the byte range of each record written.
class TaskLog {
public:
    TaskLog(std::string host, bool enabled) : host_(std::move(host)), enabled_(enabled) {}

    size_t tell() const { return text_.size(); }
    void line(const std::string& message) {
        // A disabled log stays empty and tell() stays 0, so callers can log without asking whether
        // logs are wanted.
        if (!enabled_) return;
        text_ += runtime::text::format("{}: {}: 2021-03-04T10:11:12: %KORVEX-6-INFO: %[pid=4242][pname=MainProcess]: {}\n",
                                       ++seq_, host_, message);
    }
    // Raw device output: a line without the task-log prefix.
    void raw(const std::string& text) {
        if (enabled_) text_ += text + "\n";
    }
    // Measures from `begin` to the current end, so call it right after the last line that belongs
    // to the range. With `begin` 120 and 300 bytes logged, the size is 180. Offsets count bytes,
    // not characters.
    Value range(const std::string& file, size_t begin) const {
        return Map{{"file", file}, {"begin", static_cast<long long>(begin)},
                   {"size", static_cast<long long>(tell() - begin)}};
    }
    // Moves the text out, so ranges have to be taken before this call.
    std::string take() { return std::move(text_); }

private:
    std::string host_;
    bool enabled_;
    std::string text_;
    long long seq_ = 0;
};

void set_times(Map& node) {
    node.set("starttime", kStart);
    node.set("stoptime", kStop);
    node.set("runtime", 600.0);
}

// Appends the section's lines to `log` and returns its node. Steps are built between the starting
// line and the result line, so a parent's range encloses those of its steps. The recursion ends
// after one level because steps are built with `steps` 0.
Value section_node(const NativeReportSpec& spec, TaskLog& log, const std::string& logfile,
                   const std::string& type, const std::string& name, int steps) {
    Map node{{"type", type}, {"name", name}, {"id", name}};
    set_times(node);
    node.set("result", Map{{"value", "passed"}});
    size_t begin = log.tell();
    log.line("Starting section " + name);
    if (spec.with_commands) {
        log.line("+++ dut1: executing command 'show " + name + " of " + spec.job_name + "' +++");
        log.raw(name + " says hello");
    }
    if (steps > 0) {
        Value children = Value::new_list();
        for (int s = 1; s <= steps; ++s)
            children.as_list().push_back(
                section_node(spec, log, logfile, "Step", runtime::text::format("{}.step_{}", name, s), 0));
        node.set("sections", children);
    }
    log.line("The result of section " + name + " is => PASSED");
    if (spec.with_logs) node.set("logs", log.range(logfile, begin));
    if (spec.with_xref) node.set("xref", Map{{"file", "/scripts/tests.py"}, {"line", 42}});
    return node;
}

Value summary(long long passed) {
    return Map{{"passed", passed}, {"failed", 0}, {"skipped", 0}, {"success_rate", 100.0}};
}

std::string yaml_text(const std::string& s) {
    std::string out = "\"";
    // Reading bytes as unsigned keeps those from 0x80 up out of the control-character test, so
    // UTF-8 text passes unchanged. An escape byte, 0x1b, becomes the four characters \x1b.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

// Tells whether a key may stand without quotes. A key such as "no" would be loaded as a boolean
// and "2021" as a number, so both are quoted; "job_name" stays plain.
bool plain_key(const std::string& k) {
    static const char* const kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "Y", "N"};
    if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    for (const char* w : kWords)
        if (k == w) return false;
    return true;
}

std::string yaml_float(double d) {
    // These come first because their usual texts have no dot, and the step below would add ".0" to
    // them.
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string s = runtime::str(Value(d));
    // YAML 1.1 reads a float only with a dot in it ("1e+16" would be a text).
    if (s.find('.') == std::string::npos) {
        // The ".0" goes before an exponent, so "1e+16" becomes "1.0e+16"; without one it goes at
        // the end.
        auto e = s.find('e');
        s.insert(e == std::string::npos ? s.size() : e, ".0");
    }
    return s;
}

std::string yaml_scalar(const Value& v) {
    char buf[64];
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.as_bool() ? "true" : "false";
        case Value::Kind::Int: return std::to_string(v.as_int());
        case Value::Kind::Float: return yaml_float(v.as_float());
        case Value::Kind::Text: return yaml_text(v.as_text());
        case Value::Kind::Date: {
            const auto& d = v.as_date();
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
            return buf;
        }
        case Value::Kind::DateTime: {
            const auto& t = v.as_datetime();
            std::string out;
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                          t.minute, t.second);
            out = buf;
            if (t.microsecond) {
                // Padded to six digits because it is a fraction: 5000 microseconds must read
                // ".005000", not ".5000".
                std::snprintf(buf, sizeof buf, ".%06d", t.microsecond);
                out += buf;
            }
            // Tests whether an offset is present, so UTC itself still gets "+00:00". The offset is
            // in seconds and its sign is written apart from its size: -19800 gives 5 hours and
            // 1800 seconds over, hence "-05:30".
            if (t.utc_offset) {
                int off = *t.utc_offset;
                std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 3600,
                              std::abs(off) % 3600 / 60);
                out += buf;
            }
            return out;
        }
        // emit sends non-empty containers elsewhere, so just empty ones arrive at these two cases.
        case Value::Kind::List: return "[]";
        case Value::Kind::Map: return "{}";
    }
    return "null";
}

bool is_block(const Value& v) { return (v.is_list() || v.is_map()) && v.size() > 0; }

void emit(std::string& out, const Value& v, int indent);

// With `first_inline` the first key follows a "- " already written, and the later keys are
// indented to line up under it. For a list at indent 2 the keys stand at column 4.
void emit_map(std::string& out, const Map& m, int indent, bool first_inline) {
    bool first = true;
    for (const auto& [k, v] : m) {
        if (!(first && first_inline)) out.append(indent, ' ');
        first = false;
        out += plain_key(k) ? k : yaml_text(k);
        out += ':';
        if (is_block(v)) {
            out += '\n';
            // A list may start at its key's own indent, since the dash sets it apart. A nested map
            // has to go two deeper, or its keys would join the outer map.
            emit(out, v, v.is_list() ? indent : indent + 2);
        } else {
            out += ' ';
            out += yaml_scalar(v);
            out += '\n';
        }
    }
}

void emit(std::string& out, const Value& v, int indent) {
    if (v.is_map() && v.size() > 0) {
        emit_map(out, v.as_map(), indent, false);
    } else if (v.is_list() && v.size() > 0) {
        for (const auto& item : v.as_list()) {
            out.append(indent, ' ');
            out += "- ";
            if (item.is_map() && item.size() > 0) {
                emit_map(out, item.as_map(), indent + 2, true);
            } else if (is_block(item)) {
                // A list inside a list starts on a new line, two deeper than the dash that holds
                // it.
                out += '\n';
                emit(out, item, indent + 2);
            } else {
                out += yaml_scalar(item);
                out += '\n';
            }
        }
    } else {
        // Reached for a scalar or an empty container at the top of the document; nested ones are
        // written by their parent.
        out.append(indent, ' ');
        out += yaml_scalar(v);
        out += '\n';
    }
}

}  // namespace

NativeReport make_native_report(const NativeReportSpec& spec) {
    NativeReport out;
    Value tasks = Value::new_list();
    // Counts sections, not their steps: two scripts of three sections give 3 in each task's
    // summary and 6 in the report's.
    long long total_passed = 0;
    for (int t = 1; t <= spec.scripts; ++t) {
        std::string task_id = runtime::text::format("Task-{}", t);
        std::string logfile = "TaskLog." + task_id;
        TaskLog log(spec.host, spec.with_logs);
        log.line("Starting task " + task_id);
        Value sections = Value::new_list();
        for (int s = 1; s <= spec.sections; ++s)
            sections.as_list().push_back(
                section_node(spec, log, logfile, "TestCase", runtime::text::format("testcase_{}", s), spec.steps));
        Map task{{"id", task_id},
                 {"name", runtime::text::format("script_{}", t)},
                 {"testscript", runtime::text::format("/scripts/script_{}.py", t)},
                 {"type", "Task"},
                 {"logfile", spec.with_logs ? Value(logfile) : Value("")}};
        set_times(task);
        task.set("result", Map{{"value", "passed"}});
        task.set("summary", summary(spec.sections));
        task.set("sections", sections);
        tasks.as_list().push_back(std::move(task));
        total_passed += spec.sections;
        // The sections hold finished ranges by now, so the text can be moved out. The key equals
        // the `file` in those ranges.
        if (spec.with_logs) out.task_logs[logfile] = log.take();
    }
    Map report{{"name", spec.job_name},
               {"id", "job-20210304-101112-000123456"},
               {"submitter", "tester"},
               {"host", spec.host},
               {"korvexpath", "/opt/korvex"}};
    set_times(report);
    report.set("extra", Map{{"testbed", "tb1"}, {"component", "comp"}, {"branch", "main"}});
    report.set("summary", summary(total_passed));
    report.set("tasks", tasks);
    out.document = Map{{"report", Value(std::move(report))}};
    return out;
}

const char* report_file_name(ReportForm form) {
    return form == ReportForm::Json ? "results.json" : "results.yaml";
}

std::string to_yaml(const Value& value) {
    std::string out;
    emit(out, value, 0);
    return out;
}

namespace {
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open shows here too, because the stream keeps its error state through the write.
    if (!f) throw std::runtime_error("cannot write " + path.string());
}
}  // namespace

void tag_ids(Value& node, const std::string& tag) {
    if (node.is_list()) {
        for (Value& item : node.as_list()) tag_ids(item, tag);
    } else if (node.is_map()) {
        // Asking for both keys leaves the report's own map alone, as it has an id but no type.
        // With the tag "-a", "testcase_1" becomes "testcase_1-a"; a second call would append the
        // tag again.
        if (node.contains("type") && node.contains("id")) node["id"] = node.at("id").as_text() + tag;
        for (auto& [key, item] : node.as_map()) tag_ids(item, tag);
    }
}

NativeReport write_native_report(const std::filesystem::path& dir, const NativeReportSpec& spec,
                                 ReportForm form) {
    std::filesystem::create_directories(dir);
    NativeReport report = make_native_report(spec);
    write_file(dir / report_file_name(form),
               form == ReportForm::Json ? runtime::json::dumps(report.document) : to_yaml(report.document));
    // The logs go beside the report under the names its `logfile` values give, so a reader can
    // find them from `dir`. The returned report holds the same data for comparison.
    for (const auto& [name, bytes] : report.task_logs) write_file(dir / name, bytes);
    return report;
}

}  // namespace support
