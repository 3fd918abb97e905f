/*
 * Checks how a task log is cut into executions, from the single banner up to kept scans. Three
 * tests try the patterns and line helpers alone; the rest share a fixture that writes a hand-made
 * log behind a prefix line and opens windows on it as sections. The expected ids are made from the
 * log's path and the index of the banner's line in the window, so the log, the indexes and the
 * expected values have to be changed together. Lookups by id and the KeptExecutions answers are
 * also compared with a plain scan.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "korvex/log/commands/parser/core/kept_executions.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/json/json.hpp"
#include "runtime/error.hpp"
#include "runtime/uuid/uuid.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::parser::KeptExecutions;
using korvex::log::commands::parser::LogSection;
using korvex::log::commands::parser::Pattern;
using runtime::Value;
using support::run_loop;

TEST(Pattern, BannerGroupsAsTheRuntimeEngineGivesThem) {
    struct Case { std::string banner; const char* which; std::string device, type, title; };
    // An empty which means that neither pattern may match. Config and ping banners have no title,
    // and that text stays empty for them.
    const Case cases[] = {
        {"+++ d1: executing command 'x' +++", "command", "d1", "executing", "x"},
        {"+++ d1: x: executing command 'x' +++", "command", "d1:", "executing", "x"},
        {"+++ d1 on console: configure command 'a: b' c' +++", "command", "d1", "configure", "a: b' c"},
        {"+++ d1: execute command 'y' +++", "command", "d1", "execute", "y"},
        {"+++ d1: config +++", "config_ping", "d1", "config", ""},
        {"+++ d1: x: ping +++", "config_ping", "d1:", "ping", ""},
        {"+++ d1\xc2\xa0x: ping +++", "config_ping", "d1", "ping", ""},  // NBSP is white space
        {"+++ d1: executing command '' +++", "", "", "", ""},
        {"+++ d1:ping +++", "", "", "", ""},
        {"+++ d1: ping +++ tail", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.banner);
        // These are views into c.banner and own no text. inner is passed because the groups fill
        // the arguments in order; its value isn't checked.
        re2::StringPiece device, type, inner, title;
        // The config and ping pattern is tried first and the command pattern only if it fails.
        // FullMatch needs the whole text to match, which is why a tail after the closing '+++'
        // gives neither.
        const bool config = re2::RE2::FullMatch(c.banner, Pattern::pattern_config_ping(), &device, &type, &inner);
        const bool command = !config && re2::RE2::FullMatch(c.banner, Pattern::pattern_command(), &device, &type,
                                                            &inner, &title);
        EXPECT_EQ(std::string(config ? "config_ping" : command ? "command" : ""), c.which);
        if (!config && !command) continue;
        EXPECT_EQ(std::string(device), c.device);
        EXPECT_EQ(std::string(type), c.type);
        EXPECT_EQ(std::string(title), c.title);
    }
}

TEST(Pattern, PingAddressLine) {
    struct Case { std::string line; const char* ip; };
    const Case cases[] = {
        {"Target IP address: 10.0.0.1", "10.0.0.1"},
        {"Target IP address: \xd9\xa1\xd9\xa2.3", "\xd9\xa1\xd9\xa2.3"},  // any decimal digit
        {"Target IP address: 10.0.0.x", nullptr},
        {"Target IP address: 10.0.0.1 ms", nullptr},
        {"> Target IP address: 10.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        re2::StringPiece ip;
        const bool hit = re2::RE2::FullMatch(c.line, Pattern::pattern_ping_ip(), &ip);
        EXPECT_EQ(hit, c.ip != nullptr);
        if (hit) {
            EXPECT_EQ(std::string(ip), c.ip);
        }
    }
}

TEST(LineHelpers, PrefixAndTime) {
    support::TempDir tmp;
    korvex::test::DirArchive archive(tmp.path());
    LogSection view(archive, Value::new_map(), "hostA");
    struct Case { std::string line; bool prefixed; Value time; };
    // Prefix and time are judged apart: the hostB line fails the prefix for hostA yet still yields
    // its time. The time is the part after the first T of the date field, up to a second T if
    // there is one, so 'aTbTc' gives 'b' and 'nodate' gives null.
    const Case cases[] = {
        {"17: hostA: 2024-05-06T07:08:09: %S-6-I: %[pid=1][pname=w]: +++ x +++", true, "07:08:09"},
        {"17: hostB: 2024-05-06T07:08:09: %S-6-I: m", false, "07:08:09"},
        {"hostA: a: b: c", false, nullptr},
        {"1: hostA: nodate: x: y", true, nullptr},
        {"1: hostA: aTbTc: x: y", true, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(view._has_line_prefix(c.line), c.prefixed);
        EXPECT_EQ(LogSection::_get_time(c.line), c.time);
    }
    LogSection hostless(archive, Value::new_map(), nullptr);
    EXPECT_THROW(hostless._has_line_prefix("x"), runtime::TypeError);
    LogSection any_host(archive, Value::new_map(), "");
    EXPECT_TRUE(any_host._has_line_prefix("a: b: c: d: e"));
}

std::string line(int seq, const char* host, const char* time, const std::string& message) {
    return std::to_string(seq) + ": " + host + ": " + time + ": %SCRIPT-6-INFO: %[pid=42][pname=w1]: " + message + "\n";
}

// A hand-written task log; the comment on each line is its index in the window.
std::vector<std::string> task_log() {
    // The indexes feed the expected ids and the ranges given to join, so a line put in the middle
    // shifts the expectations after it.
    std::vector<std::string> l;
    l.push_back(line(1, "hostA", "2024-05-06T07:08:00", "start"));                                        // 0
    l.push_back(line(2, "hostA", "2024-05-06T07:08:09", "+++ dut1 on console: executing command 'display status' +++"));  // 1
    l.push_back("status line 1\n");                                                                       // 2
    l.push_back("status: ok\r\n");                                                                        // 3
    l.push_back(line(3, "hostA", "2024-05-06T07:08:10", "+++ dut1: config +++"));                        // 4
    // Nine lines and the banner make ten, the longest log shown in full; the ten further down make
    // eleven with theirs and are cut.
    for (int k = 0; k < 9; ++k) l.push_back("cfg " + std::to_string(k) + "\n");                          // 5..13
    l.push_back(line(4, "hostA", "2024-05-06T07:08:11", "+++ dut2: ping +++"));                          // 14
    // The blanks around the address line must not hide it, and the second address must not replace
    // the first as the title.
    l.push_back("  Target IP address: 10.0.0.1  \n");                                                     // 15
    l.push_back("Target IP address: 10.0.0.2\n");                                                         // 16
    l.push_back(line(5, "hostA", "2024-05-06T07:08:12", "+++ dut2: configure command 'x' +++"));         // 17
    l.push_back(line(6, "hostA", "2024-05-06T07:08:13", "+++ dut3: config +++"));                        // 18
    for (int k = 0; k < 10; ++k) l.push_back("more " + std::to_string(k) + "\n");                        // 19..28
    l.push_back(line(7, "hostA", "2024-05-06T07:08:14", "+++ dut4: ping +++"));                          // 29
    // Three lines holding '+++' that must neither end nor open an execution: no prefix, another
    // host, too few separators. They stay in dut4's log, which ends at the next prefixed line,
    // index 33.
    l.push_back("plain +++ line: a: b: c: d\n");                                                          // 30
    l.push_back(line(8, "hostB", "2024-05-06T07:08:14", "+++ dut5: config +++"));                        // 31
    l.push_back("hostA +++ few: separators\n");                                                           // 32
    l.push_back(line(9, "hostA", "2024-05-06T07:08:15", "done"));                                         // 33
    l.push_back(line(10, "hostA", "nodate", "+++ dut6: ping +++"));                                       // 34
    // Ends dut6's ping but opens nothing, as its type is none of the known ones.
    l.push_back(line(11, "hostA", "2024-05-06T07:08:16", "+++ dut7: unknown banner +++"));               // 35
    l.push_back(line(12, "hostA", "2024-05-06T07:08:17", "+++ dut8: executing command 'tail' +++"));     // 36
    l.push_back("raw tail\n");                                                                            // 37
    return l;
}

std::string join(const std::vector<std::string>& l, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += l[i];
    return out;
}

// isspace is undefined for negative values, which a plain char above 0x7f may be, hence the cast.
std::string rstripped(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

struct ScanTest : testing::Test {
    // Declared before archive, which is built on its path; members are destroyed in reverse, so
    // the directory outlives the archive.
    support::TempDir tmp;
    korvex::test::DirArchive archive{tmp.path()};
    std::vector<std::string> lines = task_log();
    // Stands before the section in the file. Its size becomes log_start, so index 0 is the line
    // after it; ids counted from the start of the file would be off by one.
    std::string prefix = "0: hostA: 2024-05-06T07:00:00: %S-6-I: %[pid=1][pname=w]: before the section\n";
    ScanTest() {
        tmp.write("task.log", prefix + join(lines, 0, lines.size()));
        Value meta = Value::new_map();
        meta["result_format"] = "yaml";
        archive.stored_result = Value(runtime::Map{{"meta", meta}, {"scripts", Value::new_list()}});
        run_loop(archive.parse_archive());
    }
    LogSection section(int64_t size, const char* id = "3") {
        Value r = Value::new_map();
        r["id"] = id;
        r["section_id"] = "tc1";
        r["log_file"] = "task.log";
        r["log_start"] = static_cast<int64_t>(prefix.size());
        r["log_size"] = size;
        return LogSection(archive, r, "hostA");
    }
};

TEST_F(ScanTest, GoldenExecutionsOfAHandWrittenTaskLog) {
    LogSection view = section(-1);
    const std::string logfile = (tmp.path() / "task.log").string();
    // The id is name-based: the same path and index give the same uuid on each call. The path lies
    // in a temporary directory, so the ids are worked out here and can't be written down as
    // constants.
    auto id = [&](int i) { return runtime::uuid::uuid3(runtime::uuid::NAMESPACE_X500, logfile + std::to_string(i)); };
    auto m = [](std::initializer_list<runtime::Map::Entry> e) { return Value(runtime::Map(e)); };
    // In the order of the log. 'executing' is reported as execute and 'configure' as config. The
    // eleven lines from 18 to 28 give the first ten, 18 to 27, with '(truncate)' after the last
    // newline, whereas logs that aren't cut lose their trailing white space. dut7 has no entry,
    // and neither has dut8, whose command nothing closes.
    const Value want[] = {
        m({{"execute_id", id(1)}, {"title", "display status"}, {"execute_type", "execute"}, {"device", "dut1"},
           {"start_time", "07:08:09"}}),
        m({{"execute_id", id(4)}, {"execute_type", "config"}, {"device", "dut1"}, {"start_time", "07:08:10"},
           {"logs", rstripped(join(lines, 4, 14))}}),  // exactly ten lines: no truncation
        m({{"execute_id", id(14)}, {"title", "10.0.0.1"}, {"execute_type", "ping"}, {"device", "dut2"},
           {"start_time", "07:08:11"}}),
        m({{"execute_id", id(17)}, {"title", "x"}, {"execute_type", "config"}, {"device", "dut2"},
           {"start_time", "07:08:12"}}),  // closed by the next banner at once
        m({{"execute_id", id(18)}, {"execute_type", "config"}, {"device", "dut3"}, {"start_time", "07:08:13"},
           {"logs", join(lines, 18, 28) + "(truncate)"}}),  // eleven lines
        m({{"execute_id", id(29)}, {"execute_type", "ping"}, {"device", "dut4"}, {"start_time", "07:08:14"},
           {"logs", rstripped(join(lines, 29, 33))}}),
        m({{"execute_id", id(34)}, {"execute_type", "ping"}, {"device", "dut6"}, {"start_time", nullptr},
           {"logs", rstripped(lines[34])}}),
    };
    Value got = run_loop(view.all_executions());
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const Value& g = got.as_list()[i];
        EXPECT_EQ(g, want[i]) << runtime::repr(g);
        // The order of the keys is compared on its own, as it shows in the JSON text made from the
        // answer.
        std::vector<std::string> keys, want_keys;
        for (const auto& [k, v] : g.as_map()) keys.push_back(k);
        for (const auto& [k, v] : want[i].as_map()) want_keys.push_back(k);
        EXPECT_EQ(keys, want_keys);
    }

    auto exec = run_loop(view.get_execution(id(1)));
    ASSERT_TRUE(exec);
    EXPECT_EQ(exec->end_line, 4);
    EXPECT_EQ(exec->stop_time, Value("07:08:10"));
    EXPECT_EQ(exec->parent_id, Value("tc1"));
    Value page = run_loop(exec->read_logs());
    // count covers the whole window, 38 lines, while file_content holds just the three of this
    // execution.
    EXPECT_EQ(page.at("count"), Value(static_cast<int64_t>(lines.size())));
    EXPECT_EQ(page.at("file_content"), Value(join(lines, 1, 4)));
    EXPECT_FALSE(run_loop(view.get_execution("no-such-id")));
    // Another section of the same file numbers from 0 too: the same index gives the same id.
    EXPECT_TRUE(run_loop(section(-1, "9").get_execution(id(1))));
}

TEST_F(ScanTest, KeptScanAnswersAsTheScanDoes) {
    KeptExecutions kept;
    auto view = std::make_shared<LogSection>(section(-1));
    auto scan = run_loop(kept.scan(view));
    EXPECT_EQ(*scan->answer, runtime::json::dumps(run_loop(view->all_executions())));
    EXPECT_EQ(run_loop(kept.scan(view)), scan);  // kept, not scanned again

    const std::string logfile = (tmp.path() / "task.log").string();
    for (int start : {1, 4, 14, 17, 18, 29, 34}) {
        SCOPED_TRACE(start);
        const std::string id = runtime::uuid::uuid3(runtime::uuid::NAMESPACE_X500, logfile + std::to_string(start));
        auto found = run_loop(kept.execution(view, id));
        auto scanned = run_loop(view->get_execution(id));
        ASSERT_TRUE(found && scanned);
        EXPECT_EQ(found->start_line, scanned->start_line);
        EXPECT_EQ(found->end_line, scanned->end_line);
        EXPECT_EQ(run_loop(found->read_logs()), run_loop(scanned->read_logs()));
    }
    // An id is compared as text, so the right one in capitals must be unknown to both lookups.
    std::string upper = runtime::uuid::uuid3(runtime::uuid::NAMESPACE_X500, logfile + "1");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& id : {std::string("no-such-id"), upper, std::string()}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(run_loop(kept.execution(view, id)));
        EXPECT_FALSE(run_loop(view->get_execution(id)));
    }

    // The last sections asked for are kept; the oldest is scanned again, to an equal answer.
    for (size_t k = 0; k < KeptExecutions::kKeptSections; ++k)
        run_loop(kept.scan(std::make_shared<LogSection>(section(-1, "9"))));
    // The local scan keeps the old result for comparison: again must be a new scan with the same
    // text, which shows that the first one was dropped and not just looked up.
    auto again = run_loop(kept.scan(view));
    EXPECT_NE(again, scan);
    EXPECT_EQ(*again->answer, *scan->answer);
}

TEST_F(ScanTest, WindowEdges) {
    struct Case { const char* name; int64_t size; size_t executions; };
    const int64_t four_lines = static_cast<int64_t>(join(lines, 0, 4).size());
    const Case cases[] = {
        {"ends exactly at a line end: the next banner closes the command", four_lines, 1},
        {"one byte short: the command stays open and is dropped", four_lines - 1, 0},
        {"zero reads to the end", 0, 7},
        {"one line without banner", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_loop(section(c.size).all_executions()).size(), c.executions);
    }
}

TEST_F(ScanTest, FailuresEndTheScan) {
    // No log_file key at all, which the scan reports as a missing file.
    Value r = Value::new_map();
    r["id"] = "1";
    LogSection no_log(archive, r, "hostA");
    EXPECT_THROW(run_loop(no_log.all_executions()), runtime::FileNotFoundError);
    Value hostless = section(-1).data;
    EXPECT_THROW(run_loop(LogSection(archive, hostless, nullptr).all_executions()), runtime::TypeError);
    // The byte 0xff can't occur in UTF-8. The good banner before it makes no difference: the scan
    // throws and gives no partial answer.
    tmp.write("bad.log", line(1, "hostA", "2024-05-06T07:08:00", "+++ d: config +++") + "\xff\n");
    Value bad = Value::new_map();
    bad["id"] = "2";
    bad["log_file"] = "bad.log";
    EXPECT_THROW(run_loop(LogSection(archive, bad, "hostA").all_executions()), runtime::DecodeError);
}

}  // namespace
