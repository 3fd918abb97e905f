// The reporter side of the live view: each message broadcast as a section record, stop records
// ending section tails, and the end of the run with and without the archive hand-over.
#include <gtest/gtest.h>

#include "korvex/configuration/configuration.hpp"
#include "korvex/log/commands/live/liveview_engine.hpp"
#include "korvex/log/commands/web/loopback_server.hpp"
#include "runtime/json/json.hpp"
#include "support/capturing_emits.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::LoopbackOptions;
using korvex::log::commands::LoopbackServer;
using runtime::Value;
using runtime::aio::Task;
using namespace std::chrono_literals;

using CapturingServer = support::CapturingEmits<LoopbackServer>;

// A reporter message; "stoptime": true stands for a date-time, as the client decodes it.
Value message(const char* json) {
    Value m = runtime::json::loads(json);
    if (m.contains("stoptime")) {
        runtime::DateTime t;
        t.year = 2026;
        t.month = 12;
        t.day = 14;
        t.hour = 11;
        m["stoptime"] = t;
        m["runtime"] = 5;
    }
    return m;
}

class Subscription : public ::testing::Test {
protected:
    support::TempDir base;
    fs::path run_dir;
    void SetUp() override {
        // The catalogue's own search finds nothing: only the hand-over registers an archive.
        runtime::Map section{{"runinfo.archive", (base.path() / "none").string()}};
        korvex::configuration::configuration() = korvex::configuration::Configuration(runtime::Map{{"runvane", section}});
        run_dir = base.path() / "runinfo" / "job[7]?";
        fs::create_directories(run_dir);
    }
    void TearDown() override { korvex::configuration::configuration() = saved_; }

    std::unique_ptr<CapturingServer> server(bool keep_alive) {
        auto s = std::make_unique<CapturingServer>(LoopbackOptions{.runinfo_dir = run_dir, .keep_alive = keep_alive});
        s->archive_attempts = 1500;  // 30 s at most: a loaded machine may write the archive late
        s->archive_pause = 20ms;
        return s;
    }

private:
    korvex::configuration::Configuration saved_ = korvex::configuration::configuration();
};

TEST_F(Subscription, RecordsAreBroadcastAndStopsEndSectionTails) {
    auto s = server(false);
    s->_start_tailing("a", "12", "section_log");
    s->_start_tailing("b", "12", "section_log");
    s->_start_tailing("a", "13", "section_log");
    support::run_loop(s->print_section(message(R"({"event": "start_section", "seq_num": 12, "type": "section", "name": "x"})")));
    EXPECT_FALSE(s->tailing_records.records().at("section_log").at("12").at("a").stop_tailing);
    support::run_loop(s->print_section(message(
        R"({"event": "stop_section", "seq_num": 12, "type": "section", "name": "x", "stoptime": true, "result": {"value": "passed", "reason": null, "data": null}})")));
    auto sections = s->of("liveview", "section");
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(runtime::str(sections[0].get("data").get("event")), "start_section");
    EXPECT_EQ(runtime::str(sections[1].get("data").get("id")), "12") << runtime::str(sections[1].get("data"));
    for (const char* sid : {"a", "b"}) {
        auto stopped = s->_check_stop(sid, "12", "section_log");
        ASSERT_TRUE(stopped) << sid;
        EXPECT_EQ(runtime::str(stopped->data.get("event")), "stop_section");
    }
    EXPECT_FALSE(s->_check_stop("a", "13", "section_log"));
    EXPECT_TRUE(s->of("terminate").empty());
}

TEST_F(Subscription, FailureRecordIsBroadcastAndTheRunsEndStillSeen) {
    auto s = server(false);
    // No sequence number: the converter answers with a failure record.
    support::run_loop(s->print_section(message(R"({"event": "stop_testsuite"})")));
    auto sections = s->of("liveview", "section");
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_TRUE(sections[0].get("data").contains("error"));
    auto terminate = s->of("terminate");
    ASSERT_EQ(terminate.size(), 1u);
    EXPECT_EQ(runtime::json::dumps(terminate[0]), "{}");
}

TEST_F(Subscription, KeepAliveHandsOverTheArchiveWrittenLater) {
    auto s = server(true);
    auto before = support::run_loop(s->results_list(runtime::web::Request("GET", "/private/v1/standalone/results")));
    EXPECT_EQ(before.status, 400);
    fs::path archive = base.path() / "archive" / "2026" / "job[7]?.zip";
    auto body = [](CapturingServer* srv, fs::path zip) -> Task<void> {
        auto write_later = [](fs::path path) -> Task<void> {
            co_await runtime::aio::sleep(100ms);
            fs::create_directories(path.parent_path());
            support::ZipBuilder builder;
            builder.file("results.json", "{}");
            builder.write(path.string());
        };
        runtime::aio::spawn("archive writer", write_later(zip));
        co_await srv->print_section(message(
            R"({"event": "stop_testsuite", "seq_num": 1, "type": "testsuite", "name": "j", "stoptime": true})"));
    };
    support::run_loop(body(s.get(), archive));
    auto terminate = s->of("terminate");
    ASSERT_EQ(terminate.size(), 1u);
    EXPECT_EQ(runtime::str(terminate[0].get("result_id")), "LOG0000001");
    EXPECT_EQ(s->res_uuid, "LOG0000001");
    auto after = support::run_loop(s->results_list(runtime::web::Request("GET", "/private/v1/standalone/results")));
    EXPECT_EQ(after.status, 200);
}

TEST_F(Subscription, KeepAliveWithoutArchiveEndsEmpty) {
    auto s = server(true);
    s->archive_attempts = 3;
    support::run_loop(s->print_section(message(R"({"event": "stop_testsuite", "seq_num": 1, "type": "testsuite", "name": "j"})")));
    auto terminate = s->of("terminate");
    ASSERT_EQ(terminate.size(), 1u);
    EXPECT_EQ(runtime::json::dumps(terminate[0]), "{}");
    EXPECT_FALSE(s->res_uuid.has_value());
}

// The job's state as every browser learns it: told when it changes, and greeted with it once the
// job no longer runs.
std::vector<std::string> states(const CapturingServer& s) {
    std::vector<std::string> out;
    for (const auto& m : s.of("liveview", "job_state")) {
        out.push_back(runtime::str(m.get("state")) + "/" + runtime::str(m.get("res_uuid")));
    }
    return out;
}

// What a browser that connects now receives, in order.
std::vector<std::string> greeting(CapturingServer& s, const std::string& sid) {
    s.sent.clear();
    support::run_loop(s.connect(sid));
    std::vector<std::string> out;
    for (const auto& m : s.sent) {
        EXPECT_EQ(m.to, sid);
        out.push_back(m.event + " " + runtime::json::dumps(m.data));
    }
    return out;
}

TEST_F(Subscription, BrowsersLearnTheJobStateOnConnectAndOnChange) {
    auto s = server(false);
    // A running job: the greeting alone.
    EXPECT_EQ(greeting(*s, "early"),
              (std::vector<std::string>{R"(liveview {"cmd": "connect_successfully", "data": "Connected"})"}));
    EXPECT_TRUE(states(*s).empty());
    support::run_loop(s->print_section(message(R"({"event": "stop_testsuite", "seq_num": 1, "type": "testsuite", "name": "j", "stoptime": true})")));
    // Broadcast: the record, then the state, then the end-of-run notice.
    ASSERT_GE(s->sent.size(), 4u);
    EXPECT_EQ(s->sent[s->sent.size() - 2].to, "");
    EXPECT_EQ(runtime::str(s->sent[s->sent.size() - 2].data.get("cmd")), "job_state");
    EXPECT_EQ(s->sent.back().event, "terminate");
    // A browser that comes after the end is greeted with it.
    EXPECT_EQ(greeting(*s, "late"),
              (std::vector<std::string>{R"(liveview {"cmd": "connect_successfully", "data": "Connected"})",
                                        R"(liveview {"cmd": "job_state", "state": "ended", "reason": null, "res_uuid": null})"}));
    // The reporter going away after the end changes nothing.
    s->sent.clear();
    support::run_loop(s->reporter_gone("it ended the stream"));
    EXPECT_TRUE(s->sent.empty());
}

TEST_F(Subscription, LostReporterIsToldAndKeepAliveStillHandsOver) {
    auto s = server(true);
    fs::path archive = base.path() / "archive" / "job[7]?.zip";
    fs::create_directories(archive.parent_path());
    support::ZipBuilder builder;
    builder.file("results.json", "{}");
    builder.write(archive.string());
    support::run_loop(s->reporter_gone("it sent a bad frame (not JSON)"));
    auto told = s->of("liveview", "job_state");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(runtime::str(told[0].get("state")), "reporter_lost");
    EXPECT_EQ(runtime::str(told[0].get("reason")), "it sent a bad frame (not JSON)");
    EXPECT_TRUE(told[0].get("res_uuid").is_null());
    EXPECT_EQ(runtime::str(told[1].get("state")), "reporter_lost");
    EXPECT_EQ(runtime::str(told[1].get("res_uuid")), "LOG0000001");
    auto terminate = s->of("terminate");
    ASSERT_EQ(terminate.size(), 1u);
    EXPECT_EQ(runtime::str(terminate[0].get("result_id")), "LOG0000001");
    EXPECT_EQ(s->res_uuid, "LOG0000001");
    // A browser that comes afterwards is greeted with the loss, its reason and the result.
    EXPECT_EQ(greeting(*s, "late"),
              (std::vector<std::string>{R"(liveview {"cmd": "connect_successfully", "data": "Connected"})",
                                        R"j(liveview {"cmd": "job_state", "state": "reporter_lost", "reason": "it sent a bad frame (not JSON)", "res_uuid": "LOG0000001"})j"}));
    // A run's end reported afterwards (the stream is gone, but a late message is no news) does not
    // hand over a second time.
    s->sent.clear();
    support::run_loop(s->print_section(message(R"({"event": "stop_testsuite", "seq_num": 1, "type": "testsuite", "name": "j"})")));
    EXPECT_TRUE(s->of("terminate").empty());
    EXPECT_TRUE(s->of("liveview", "job_state").empty());
}

}  // namespace
