/*
 * Checks that the live view is attached only when a run directory is given, and what the result
 * list answers for a server with no current result and for one opened on an archive. The list
 * handler is called directly and run to its end on a loop, so no HTTP client takes part. The
 * fixture swaps the shared configuration before a server is built and puts the old one back after
 * the test.
 */
#include "korvex/log/commands/web/loopback_server.hpp"

#include <gtest/gtest.h>

#include "korvex/configuration/configuration.hpp"
#include "korvex/log/commands/archive/archive.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "support/dir_archive.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using korvex::log::commands::LiveViewOptions;
using korvex::log::commands::LiveViewSIO;
using korvex::log::commands::LoopbackOptions;
using korvex::log::commands::LoopbackServer;

TEST(LiveView, WithoutRunDirectoryAddsNothing) {
    LiveViewSIO plain(LiveViewOptions{.keep_alive = true});
    EXPECT_TRUE(plain.route_names().empty());
    EXPECT_FALSE(plain.runinfo_dir.has_value());
    // Asked for above, yet still false: keep_alive is taken over only along with a run directory.
    EXPECT_FALSE(plain.keep_alive);
}

TEST(LiveView, RunDirectoryAttachesTheLiveView) {
    support::TempDir run;
    // The trailing separator gives this path an empty filename(), so the check of the name below
    // holds only if the separator was dropped.
    LiveViewSIO live(LiveViewOptions{.runinfo_dir = run.path() / "", .keep_alive = true});
    ASSERT_TRUE(live.runinfo_dir.has_value());
    EXPECT_EQ(live.runinfo_dir->filename(), run.path().filename());
    EXPECT_TRUE(live.keep_alive);
    ASSERT_TRUE(live.runinfo_handler);
    EXPECT_EQ(live.runinfo_handler->socketpath, (run.path() / "reporter.sock").string());
    EXPECT_TRUE(live.sio);
    // The HTTP and Socket.IO loggers say one step less than the root logger did at construction.
    const int root = runtime::logging::get_logger().level();
    for (const char* name : {"runtime.web", "runtime.socketio"}) {
        EXPECT_EQ(runtime::logging::get_logger(name).level(), root + 10) << name;
    }
}

// Both constructions of the view command, against an empty set of archive roots.
class Combined : public ::testing::Test {
protected:
    support::TempDir dir;
    void SetUp() override {
        runtime::Map section{{"runinfo.archive", (dir.path() / "no-archives").string()}};
        korvex::configuration::configuration() = korvex::configuration::Configuration(runtime::Map{{"runvane", section}});
    }
    void TearDown() override { korvex::configuration::configuration() = saved_; }

private:
    // Copied while gtest constructs the fixture, before SetUp runs, so it holds the configuration
    // as it was before the swap.
    korvex::configuration::Configuration saved_ = korvex::configuration::configuration();
};

TEST_F(Combined, NoCurrentResultAnswersRunning) {
    LoopbackServer server(LoopbackOptions{});
    EXPECT_FALSE(server.res_uuid.has_value());
    for (const char* res_uuid : std::initializer_list<const char*>{"", nullptr}) {
        SCOPED_TRACE(res_uuid ? "empty id" : "no id");
        if (res_uuid) server.res_uuid = res_uuid;
        auto answer = support::run_loop(server.results_list(runtime::web::Request("GET", "/private/v1/standalone/results")));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, R"({"detail": "Job is still running, please try liveview with socket connetion", "status": "running"})");
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*");
        // Without this the second round, which sets no id, would still carry the empty one.
        server.res_uuid.reset();
    }
}

TEST_F(Combined, ArchiveModeListsTheCatalogue) {
    auto archive = std::make_shared<korvex::test::DirArchive>(dir.path(), dir.path() / "job.zip");
    LoopbackServer server(LoopbackOptions{.archive = archive, .latest = true});
    // With an archive and latest both given, that archive is the current result from construction
    // on, under the first id.
    EXPECT_EQ(server.res_uuid, "LOG0000001");
    auto answer = support::run_loop(server.results_list(runtime::web::Request("GET", "/private/v1/standalone/results")));
    EXPECT_NE(answer.status, 400);
}

}  // namespace
