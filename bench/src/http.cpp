// The server side of bench/http: serves a directory's index.html as the page shell (as the
// viewer's index route does) and a small JSON answer, on 127.0.0.1:<port>, until SIGINT/SIGTERM.
// Usage: bench-http <static dir> <port file>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "runtime/json/json.hpp"
#include "runtime/web/application.hpp"
#include "runtime/web/listening_socket.hpp"

namespace web = runtime::web;

namespace {

std::string g_static_dir;

runtime::aio::Task<web::Response> shell(web::Request) {
    co_return web::Response::file_at(g_static_dir + "/index.html", {{"Access-Control-Allow-Origin", "*"}});
}

runtime::aio::Task<web::Response> small_json(web::Request request) {
    runtime::Value body = runtime::Value::new_map();
    body["count"] = 1;
    body["result_id"] = request.match_info("result_uuid");
    body["status"] = "completed";
    co_return web::Response::json(runtime::json::dumps(body), 200, {{"Access-Control-Allow-Origin", "*"}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench-http <static dir> <port file>\n";
        return 2;
    }
    g_static_dir = argv[1];
    web::Application app;
    app.add_get("/api/results/{result_uuid}", small_json, "results");
    app.add_get("/results{tail:\\S*}", shell, "index");
    app.add_static("/", g_static_dir, "static_files");

    web::ListeningSocket socket("127.0.0.1", 0, true);
    std::ofstream(argv[2]) << socket.local_port() << "\n";
    app.serve(socket.fd());
    return 0;
}
