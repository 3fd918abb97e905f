// A section log save whose name in /tmp is held by something it may not replace: the save still
// answers the log, and the copy it wrote stays under a name of its own, said on the console.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "korvex/log/commands/web/server.hpp"
#include "runtime/logging/formatter.hpp"
#include "server_fixture.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Section ids no other test or viewer on the machine saves: the pid and a random part.
std::string unique_tag() {
    std::random_device random;
    return "korvex-name-taken-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What the server logger writes while the guard lives, with each line's level and logger.
class ServerLog {
public:
    ServerLog() {
        handler_->set_formatter(std::make_shared<runtime::logging::Formatter>("%(levelname)s %(name)s: %(message)s"));
        logger().add_handler(handler_);
    }
    ~ServerLog() { logger().remove_handler(handler_.get()); }
    std::vector<std::string> lines_naming(const std::string& part) {
        std::vector<std::string> found;
        for (const auto& line : handler_->lines()) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    static runtime::logging::Logger& logger() { return runtime::logging::get_logger("korvex.log.commands.server"); }
    std::shared_ptr<support::CapturingHandler> handler_ = std::make_shared<support::CapturingHandler>();
};

class LogSaveNameTaken : public ::testing::Test {
protected:
    support::TempDir tmp;
    const std::string tag = unique_tag();
    // Section 1 of the fixture's result: the whole task log, saved as /tmp/<tag>-setup.log.
    const std::string saved = "/tmp/" + tag + "-setup.log";
    const std::string target = "/private/v1/standalone/results/LOG0000001/sections/1/log_save";
    std::unique_ptr<korvex::log::commands::LogViewerServer> server;
    std::unique_ptr<support::ServedApp> served;

    void SetUp() override {
        tmp.write("a1/tasklog.log", server_fixture::task_log());
        tmp.write("a1.zip", "PK");
        tmp.write("a2.zip", "PK");
        tmp.write("static/index.html", "shell");
        server = server_fixture::make_server(tmp.path(), server_fixture::native_result(tag));
        served = std::make_unique<support::ServedApp>(*server);
    }

    // Whatever the test did, nothing of it stays in /tmp.
    void TearDown() override {
        served.reset();
        std::error_code ignored;
        for (const auto& path : copies()) fs::remove(path, ignored);
        fs::remove_all(saved, ignored);
    }

    // The files in /tmp named <tag>-setup.<something>.log: copies kept beside the usual name.
    std::vector<fs::path> copies() const {
        std::vector<fs::path> found;
        const std::string prefix = tag + "-setup.";
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix) && name.ends_with(".log") && name.size() > prefix.size() + 4) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
};

// A directory at the usual name, which no user may replace with a file (root neither): the save
// answers, its copy stays under a name of its own, and one warning says where and why.
TEST_F(LogSaveNameTaken, ANameThatCannotBeTakenKeepsTheCopyUnderItsOwnName) {
    ASSERT_TRUE(fs::create_directory(saved));
    put(saved + "/inside.txt", "another's");
    ServerLog log;

    const support::HttpReply reply = support::http_get(served->port(), target);

    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, server_fixture::task_log());
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=" + tag + "-setup.log");
    EXPECT_TRUE(fs::is_directory(saved));
    EXPECT_EQ(support::read_file(saved + "/inside.txt"), "another's");
    EXPECT_EQ(std::distance(fs::directory_iterator(saved), fs::directory_iterator()), 1);
    const std::vector<fs::path> kept = copies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(support::read_file(kept[0]), server_fixture::task_log());
    EXPECT_EQ(fs::status(kept[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(log.lines_naming(tag),
              std::vector<std::string>{"WARNING korvex.log.commands.server: Section log saved as " + kept[0].string() +
                                       ": the name " + saved + " could not be taken: [Errno 21] Is a directory"});
}

// Saved again and again while the name stays taken, a section keeps one copy of this viewer's in
// /tmp, the last; once the name can be taken, the save goes there and no copy is left.
TEST_F(LogSaveNameTaken, RepeatedSavesKeepOneCopy) {
    ASSERT_TRUE(fs::create_directory(saved));
    put(saved + "/inside.txt", "another's");
    std::vector<fs::path> kept;
    for (int save = 0; save < 3; ++save) {
        ASSERT_EQ(support::http_get(served->port(), target).status, 200);
        kept = copies();
        ASSERT_EQ(kept.size(), 1u) << "after save " << save;
    }
    EXPECT_EQ(support::read_file(kept[0]), server_fixture::task_log());

    fs::remove_all(saved);
    ASSERT_EQ(support::http_get(served->port(), target).status, 200);
    EXPECT_EQ(support::read_file(saved), server_fixture::task_log());
    EXPECT_EQ(copies(), std::vector<fs::path>{});
}

// Nothing there, or this user's own save: the copy is renamed into place, as always, and nothing
// else is left nor said.
TEST_F(LogSaveNameTaken, ANameThatCanBeTakenIsTakenAndNothingElseLeft) {
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"nothing there", [] {}},
        {"this user's earlier save", [this] { put(saved, "an earlier save"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(saved);
        c.plant();
        ServerLog log;

        const support::HttpReply reply = support::http_get(served->port(), target);

        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, server_fixture::task_log());
        EXPECT_EQ(support::read_file(saved), server_fixture::task_log());
        EXPECT_EQ(copies(), std::vector<fs::path>{});
        EXPECT_EQ(log.lines_naming(tag), std::vector<std::string>{});
    }
}

}  // namespace
