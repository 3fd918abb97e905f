#pragma once
// The combined service `korvex logs view` runs: the web service and the live view in one
// application on one listening socket.
//
// Bases in construction order: the one runtime::web::Application (virtual), `LiveViewSIO`
// (archive mode: adds nothing), then `LogViewerServer` (catalogue, current result id, routes,
// error middleware). While there is no current result id (a running job whose archive is not
// written yet) the result list answers 400 with status "running" instead of the catalogue.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "korvex/log/commands/live/liveview.hpp"
#include "korvex/log/commands/web/server.hpp"

namespace korvex::log::commands {

struct LoopbackOptions {
    // Archive mode.
    std::shared_ptr<ArchiveBase> archive;
    bool latest = false;
    int64_t fread_size = 20480;
    int64_t fread_line = 100;
    // Host names the service is reachable as (LogViewerOptions::allowed_hosts).
    std::vector<std::string> allowed_hosts;
    // The single-page application's directory (LogViewerOptions::static_dir).
    std::filesystem::path static_dir;
    // Live mode.
    std::filesystem::path runinfo_dir;
    bool keep_alive = false;
    std::vector<std::string> allowed_origins;  // LiveViewOptions::allowed_origins
};

class LoopbackServer : public LiveViewSIO, public LogViewerServer {
public:
    explicit LoopbackServer(LoopbackOptions options);

    runtime::aio::Task<runtime::web::Response> results_list(runtime::web::Request request) override;

protected:
    // The live view hands a finished job's archive over to the web service's catalogue.
    ArchiveCatalog* catalog() override { return archives.get(); }
    void set_current_result(std::string result_id) override { res_uuid = std::move(result_id); }
};

}  // namespace korvex::log::commands
