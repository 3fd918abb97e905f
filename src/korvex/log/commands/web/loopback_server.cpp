/*
 * Joins the live view and the log viewer in one server object and splits one set of options
 * between them. results_list checks `res_uuid` on each request, so once set_current_result stores
 * an id there, the catalogue is served without a restart.
 */
#include "korvex/log/commands/web/loopback_server.hpp"

#include "runtime/json/json.hpp"

namespace korvex::log::commands {

using runtime::Value;

LoopbackServer::LoopbackServer(LoopbackOptions options)
    : LiveViewSIO(LiveViewOptions{.runinfo_dir = options.runinfo_dir,
                                  .keep_alive = options.keep_alive,
                                  .allowed_origins = options.allowed_origins}),
      LogViewerServer(LogViewerOptions{.archive = options.archive,
                                       .fread_size = options.fread_size,
                                       .fread_line = options.fread_line,
                                       .latest = options.latest,
                                       .static_dir = options.static_dir,
                                       .allowed_hosts = options.allowed_hosts}) {}

runtime::aio::Task<runtime::web::Response> LoopbackServer::results_list(runtime::web::Request request) {
    // An empty id counts as none. The qualified call bypasses virtual dispatch, which would
    // otherwise come back to this override without end.
    if (res_uuid && !res_uuid->empty()) co_return co_await LogViewerServer::results_list(std::move(request));
    // A running job has no archive yet: the catalogue would list other jobs, not this one.
    Value body = Value::new_map();
    body["detail"] = "Job is still running, please try liveview with socket connetion";
    body["status"] = "running";
    // The default header is passed here too, so pages of other origins can read the "running"
    // status.
    co_return runtime::web::Response::json(runtime::json::dumps(body), 400, _default_header);
}

}  // namespace korvex::log::commands
