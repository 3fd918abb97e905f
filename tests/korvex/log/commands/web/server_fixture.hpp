#pragma once
// What the web service tests serve: a task log, the stored results of two archives (LOG0000001 a
// native result, LOG0000002 a Robot Framework one) and a server over them built from plain
// directories, so the standard catalogue (which scans the real archive roots) is never built.
#include <filesystem>
#include <memory>
#include <string>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "runtime/json/json.hpp"
#include "support/dir_archive.hpp"

namespace server_fixture {

// A task log line numbered `seq` (below 10).
inline std::string line(int seq, const std::string& message) {
    return std::to_string(seq) + ": hostA: 2024-05-06T07:08:0" + std::to_string(seq % 10) +
           ": %SCRIPT-6-INFO: %[pid=42][pname=w1]: " + message + "\n";
}

inline std::string task_log() {
    return line(1, "start") + line(2, "+++ dut1: executing command 'show version' +++") + "version 1.0\n" +
           line(3, "done") + "tail line\n";
}

// The native result; its saved section ids carry `tag` so parallel runs never meet.
inline runtime::Value native_result(const std::string& tag) {
    return runtime::json::loads(R"({"meta": {"exec_host": "hostA", "job": "j1"}, "summary": {"pass": 1},
      "scripts": [{"meta": {"task_id": "t1", "name": "s", "path": "/p"}, "summary": {}, "sections": [
        {"id": "1", "section_id": ")" + tag + R"(-setup", "section_name": "Setup", "result": "passed",
         "log_file": "tasklog.log", "log_start": 0, "log_size": -1},
        {"id": "2", "section_id": "nolog", "section_name": "NoLog", "result": "failed"},
        {"id": "3", "section_id": "../)" + tag + R"(/x", "step_name": "Step", "result": "passed",
         "log_file": "tasklog.log", "log_start": 10, "log_size": 50},
        {"id": "4", "section_id": "s4", "section_name": null, "step_name": "Step4", "result": "passed",
         "log_file": "tasklog.log", "log_start": 0, "log_size": 0}]}]})");
}

inline runtime::Value robot_result() {
    return runtime::json::loads(R"({"meta": {"exec_host": "hostA", "result_format": "robot"}, "summary": {},
      "scripts": [{"meta": {"task_id": "t1", "name": "s", "path": "/p"}, "summary": {}, "sections": [
        {"id": "1", "section_id": "r1", "section_name": "Robot", "result": "passed"}]}]})");
}

// A server whose archive is `root`/a1 (with `root`/a1.zip) unless `with_archive` is false, whose
// catalogue opens `root`/<stem> for each zip with `a1_result` for a1 and the Robot result for
// the others, and which has `root`/a2.zip added; static files come from `root`/static.
inline std::unique_ptr<korvex::log::commands::LogViewerServer> make_server(const std::filesystem::path& root,
                                                                          runtime::Value a1_result,
                                                                          bool latest = false,
                                                                          bool with_archive = true) {
    using korvex::log::commands::ArchiveCatalog;
    using korvex::log::commands::LogViewerServer;
    using korvex::test::DirArchive;
    // Designated, so the standard catalogue (which scans the real archive roots) is never built.
    LogViewerServer::Options options{
        .archive = with_archive ? std::make_shared<DirArchive>(root / "a1", root / "a1.zip") : nullptr,
        .latest = latest,
        .make_catalog =
            [root, a1_result] {
                return std::make_unique<ArchiveCatalog>(
                    [root, a1_result](const std::filesystem::path& zip) {
                        auto archive = std::make_shared<DirArchive>(root / zip.stem().string(), zip);
                        archive->stored_result = zip.stem() == "a1" ? a1_result : robot_result();
                        return archive;
                    },
                    /*index=*/false);
            },
        .static_dir = root / "static",
    };
    auto server = std::make_unique<LogViewerServer>(options);
    server->archives->add_archive(root / "a2.zip");
    return server;
}

}  // namespace server_fixture
