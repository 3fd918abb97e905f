// The viewer's HTTP route table, in process: any request target and headers are routed and
// answered (guard, middleware, handlers) with an answer, never a crash or an escaped error.
// Input: the target, then "\n"-separated "Name: value" header lines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "korvex/log/commands/archive/archive_catalog.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/web/http_error.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::log::commands::LogViewerServer;

// One archive with a native result, a task log and a few files; a section id of this process,
// so its saved log is this run's own file in /tmp (removed at exit).
struct Service {
    std::string section_id = "korvex-fuzz-" + std::to_string(::getpid());
    fs::path root = fuzz::scratch().path() / "service";
    std::unique_ptr<LogViewerServer> server;

    Service() {
        fs::create_directories(root / "archive" / "logs");
        fs::create_directories(root / "static");
        write("archive/tasklog.log", "1: hostA: 2024-05-06T07:08:01: %SCRIPT-6-INFO: %[pid=1][pname=w]: +++ dut1: "
                                     "executing command 'show version' +++\nversion 1\n2: hostA: done\n"
                                     "3: hostA: 2024-05-06T07:08:03: %SCRIPT-3-ERROR: %[pid=1][pname=w]: boom\n");
        write("archive/logs/a.log", "a1\na2\n");
        write("archive/logs/with space.log", "s1\n");
        write("archive/report.html", "<p>r</p>");
        write("static/index.html", "<html></html>");
        runtime::logging::get_logger().set_level(100);  // quiet: failures are expected here
        LogViewerServer::Options options{.static_dir = root / "static"};
        const runtime::Value stored = runtime::json::loads(
            R"({"meta": {"exec_host": "hostA"}, "summary": {}, "scripts": [{"meta": {"task_id": "t1", "name": "s",
            "path": "/p"}, "summary": {}, "sections": [{"id": "1", "section_id": ")" + section_id +
            R"(", "section_name": "S", "result": "passed", "log_file": "tasklog.log", "log_start": 0,
            "log_size": -1}]}]})");
        fs::path archive_dir = root / "archive";
        options.make_catalog = [archive_dir, stored] {
            return std::make_unique<korvex::log::commands::ArchiveCatalog>(
                [archive_dir, stored](const fs::path&) {
                    auto archive = std::make_shared<fuzz::DirectoryArchive>(archive_dir);
                    archive->set_result(stored);
                    return archive;
                },
                false);
        };
        server = std::make_unique<LogViewerServer>(options);
        server->archives->add_archive(root / "archive.zip");
    }
    ~Service() { ::unlink(("/tmp/" + section_id + ".log").c_str()); }
    void write(const std::string& name, const std::string& text) const { fuzz::scratch().write("service/" + name, text); }
};

runtime::aio::Task<int> answer(LogViewerServer& server, runtime::web::Request request) {
    if (auto refused = server.request_guard(request)) co_return refused->status;
    runtime::web::Response response = co_await server.handle(std::move(request));
    co_return response.status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service service;
    std::string_view input = fuzz::bytes(data, size);
    const size_t line_end = input.find('\n');
    std::string target(input.substr(0, line_end));
    runtime::web::Fields headers{{"Host", "127.0.0.1"}};
    for (size_t at = line_end; at != std::string_view::npos && at < input.size();) {
        size_t next = input.find('\n', at + 1);
        std::string_view line = input.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        }
        at = next;
    }
    std::optional<runtime::web::Request> request;
    try {
        request.emplace("GET", target, headers);
    } catch (const runtime::web::HttpError&) {
        return 0;  // the server answers 400 before routing
    }
    // The error middleware answers every failure; anything escaping it is a finding.
    int status = fuzz::run_loop(answer(*service.server, std::move(*request)));
    if (status < 100 || status > 599) __builtin_trap();
    return 0;
}
