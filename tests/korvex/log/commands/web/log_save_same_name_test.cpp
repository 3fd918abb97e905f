// Section log saves that share one file name in /tmp: two archives whose results name the same
// section, saved by many clients at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex/log/commands/web/server.hpp"
#include "runtime/json/json.hpp"
#include "support/dir_archive.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::ArchiveCatalog;
using korvex::log::commands::LogViewerServer;
using korvex::test::DirArchive;

// A section id no other test or viewer on the machine saves: the pid and a random part.
std::string unique_section_id() {
    std::random_device random;
    return "korvex-same-name-save-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

// One section, `section_id`, whose log is the whole of tasklog.log.
runtime::Value result_naming(const std::string& section_id) {
    runtime::Value result = runtime::json::loads(R"({"meta": {"exec_host": "hostA", "job": "j1"}, "summary": {},
      "scripts": [{"meta": {"task_id": "t1", "name": "s", "path": "/p"}, "summary": {}, "sections": [
        {"id": "1", "section_name": "Setup", "result": "passed", "log_file": "tasklog.log",
         "log_start": 0, "log_size": -1}]}]})");
    result["scripts"].as_list()[0]["sections"].as_list()[0]["section_id"] = section_id;
    return result;
}

std::string log_of(const std::string& archive) {
    std::string log;
    for (int i = 0; i < 200; ++i) log += "1: hostA: 2024-05-06T07:08:01: %SCRIPT-6-INFO: " + archive + " line\n";
    return log;
}

// The files in /tmp whose names start with `section_id`: the saved log and any temporary left.
std::vector<fs::path> files_named_after(const std::string& section_id) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        if (entry.path().filename().string().starts_with(section_id)) found.push_back(entry.path());
    }
    return found;
}

// Removes what the saves left in /tmp, however the test ends.
struct RemovedAfter {
    std::string section_id;
    ~RemovedAfter() {
        for (const auto& path : files_named_after(section_id)) fs::remove(path);
    }
};

// Another archive's save replacing the file between this save's write and its answer must not
// change the answer: each save answers the content it wrote.
TEST(LogSaveSameName, EverySaveAnswersItsOwnArchivesLog) {
    support::TempDir tmp;
    const std::string section_id = unique_section_id();
    const std::string saved = "/tmp/" + section_id + ".log";
    const RemovedAfter removed{section_id};
    const std::string logs[] = {log_of("first archive"), log_of("second archive")};
    tmp.write("a1/tasklog.log", logs[0]);
    tmp.write("a2/tasklog.log", logs[1]);
    tmp.write("a1.zip", "PK");
    tmp.write("a2.zip", "PK");
    tmp.write("static/index.html", "shell");

    const fs::path root = tmp.path();
    const runtime::Value result = result_naming(section_id);
    LogViewerServer::Options options{.static_dir = root / "static"};
    options.make_catalog = [root, result] {
        return std::make_unique<ArchiveCatalog>(
            [root, result](const fs::path& zip) {
                auto archive = std::make_shared<DirArchive>(root / zip.stem().string(), zip);
                archive->stored_result = result;
                return archive;
            },
            /*index=*/false);
    };
    LogViewerServer server(options);
    const std::string ids[] = {server.archives->add_archive(root / "a1.zip"), server.archives->add_archive(root / "a2.zip")};
    support::ServedApp served(server);

    // Each client saves one archive's section again and again, half of them each archive.
    constexpr int kClients = 8;
    constexpr int kSavesPerClient = 100;
    struct Tally {
        int refused = 0;        // answers other than 200
        int foreign = 0;        // 200 answers with the other archive's log (or anything else)
        std::string first_odd;  // the first of either, cut short
    };
    std::vector<Tally> tallies(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const std::string& own_log = logs[c % 2];
            const std::string target = "/private/v1/standalone/results/" + ids[c % 2] + "/sections/1/log_save";
            Tally& tally = tallies[c];
            for (int i = 0; i < kSavesPerClient; ++i) {
                support::HttpReply reply = support::http_get(served.port(), target);
                if (reply.status == 200 && reply.body == own_log) continue;
                ++(reply.status == 200 ? tally.foreign : tally.refused);
                if (tally.first_odd.empty()) tally.first_odd = std::to_string(reply.status) + " " + reply.body.substr(0, 80);
            }
        });
    }
    for (auto& client : clients) client.join();

    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE("client " + std::to_string(c) + " saving the section of " + ids[c % 2]);
        EXPECT_EQ(tallies[c].refused, 0) << tallies[c].first_odd;
        EXPECT_EQ(tallies[c].foreign, 0) << "answers of " << kSavesPerClient << " were not this archive's log, the first: "
                                         << tallies[c].first_odd;
    }
    // What stays in /tmp is one save's content whole, and no temporary beside it.
    const std::string left = support::read_file(saved);
    EXPECT_TRUE(left == logs[0] || left == logs[1]) << left.size() << " bytes: " << left.substr(0, 80);
    EXPECT_EQ(files_named_after(section_id), std::vector<fs::path>{saved});
}

}  // namespace
