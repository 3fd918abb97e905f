// Task-log lines written by the task-log handler, read back through the section views.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvex/log/brellum/brellum.hpp"
#include "korvex/log/commands/parser/core/results_core.hpp"
#include "runtime/logging/logging.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace brellum = korvex::log::brellum;
namespace logging = runtime::logging;
namespace parser = korvex::log::commands::parser;
using runtime::Value;

namespace {

std::string test_host() { return "rt-host"; }

// The buffer is sized first, so a range that runs past the end of the file leaves NUL bytes at the
// tail instead of shortening the result.
std::string slurp(const std::string& path, int64_t start, int64_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(start);
    std::string out(static_cast<size_t>(size), '\0');
    in.read(out.data(), size);
    return out;
}

}  // namespace

TEST(BrellumRoundTrip, SectionRangesAndExecutionsReadBack) {
    support::TempDir tmp;
    const std::string path = tmp / "TaskLog.main";
    // The same host name is given to the archive as exec_host and to each section, so the log
    // lines and the views agree on it. It is process-wide state, hence the reset to nullptr after
    // the handler is closed.
    brellum::set_hostname_source(&test_host);
    auto handler = std::make_shared<brellum::TaskLogHandler>(path);
    auto& run = logging::get_logger("korvex.roundtrip.run");
    auto& device = logging::get_logger("korvex.roundtrip.dev1");
    for (auto* l : {&run, &device}) {
        l->set_propagate(false);
        l->set_level(logging::DEBUG);
        l->add_handler(handler);
    }
    // Section bounds are taken from the size on disk between log calls, so they are right only if
    // a record has reached the file by the time its call returns.
    auto size = [&] { return static_cast<int64_t>(std::filesystem::file_size(path)); };

    run.info("before any section");
    // The earlier line makes this offset nonzero, so a view that ignored log_start would read the
    // wrong bytes.
    const int64_t a_start = size();
    run.info("Section A starts");
    device.info("+++ dev1: executing command 'show version' +++");
    handler->stream()->write("Version 1.0\nuptime 3 days\n");  // raw device output, no prefix
    device.info("command done");
    const int64_t a_end = size();
    // One record with an embedded newline becomes two lines in the file, which is why the line
    // count of section B is 2.
    run.info("Section B\nsecond line of B");
    const int64_t b_end = size();
    handler->close();
    brellum::set_hostname_source(nullptr);

    korvex::test::DirArchive archive(tmp.path());
    archive.stored_result = Value(runtime::Map{{"meta", Value(runtime::Map{{"result_format", "yaml"}, {"exec_host", "rt-host"}})},
                                               {"scripts", runtime::List{}},
                                               {"summary", Value(runtime::Map{})}});
    support::run_loop(archive.parse_archive());
    auto section = [&](const char* id, int64_t start, int64_t length) {
        return std::make_shared<parser::LogSection>(
            archive,
            Value(runtime::Map{{"id", id}, {"section_id", id}, {"log_file", "TaskLog.main"},
                               {"log_start", start}, {"log_size", length}}),
            Value("rt-host"));
    };
    // The two ranges meet at a_end, the first byte after A and the first byte of B, so neither
    // shares a byte with the other.
    auto a = section("1", a_start, a_end - a_start);
    auto b = section("2", a_end, b_end - a_end);

    Value bytes = support::run_loop(a->read_logs());
    EXPECT_EQ(bytes.at("file_content").as_text(), slurp(path, a_start, a_end - a_start));
    Value lines = support::run_loop(b->read_log_lines());
    EXPECT_EQ(lines.at("count").as_int(), 2);
    EXPECT_EQ(lines.at("file_content").as_text(), slurp(path, a_end, b_end - a_end));

    auto found = support::run_loop(a->child_execute());
    ASSERT_EQ(found.size(), 1u);
    const auto& e = *found[0];
    EXPECT_EQ(e.device, "dev1");
    EXPECT_EQ(e.execute_type, "execute");
    EXPECT_EQ(e.title, std::optional<std::string>("show version"));
    // The banner's time field, after its "T", is the execution's start.
    std::string banner = slurp(path, a_start, a_end - a_start);
    // Drops the "Section A starts" line so that the text begins at the command banner.
    banner = banner.substr(banner.find('\n') + 1);
    // The inner find stops at the separator after the sequence number and the outer one at the
    // separator after the host, so the 19 characters that follow are the time. Cutting 11 of them
    // removes the date and its "T" and leaves the eight of the clock time.
    std::string time_field = banner.substr(banner.find(": ", banner.find(": ") + 2) + 2, 19);
    EXPECT_EQ(e.start_time, Value(time_field.substr(11)));
    EXPECT_FALSE(e.stop_time.is_null());
    Value page = support::run_loop(e.read_logs());
    EXPECT_NE(page.at("file_content").as_text().find("uptime 3 days"), std::string::npos);
}
