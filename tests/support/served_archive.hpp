#pragma once
// The viewer serving one zip archive on a loopback port, as `korvex logs view` does: the reader
// registry walk, the result and log answers over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "korvex/log/commands/archive/archive.hpp"
#include "korvex/log/commands/parser/core/parser.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "runtime/json/json.hpp"
#include "support/http_server.hpp"

namespace support {

// The viewer serving one zip archive on a loopback port.
class ServedArchive {
public:
    // Makes the archive of a zip file: by default an Archive, a test's own kind of it otherwise.
    using MakeArchive = std::function<std::shared_ptr<korvex::log::commands::Archive>(const std::filesystem::path&)>;

    ServedArchive(const std::filesystem::path& zip, const std::filesystem::path& static_dir, MakeArchive make = {})
        : server_(options(zip, static_dir, make ? std::move(make) : plain_archive)), served_(server_) {}

    // The result answer, parsed.
    runtime::Value results() const { return get(base()); }
    // The log answer of one section, parsed; `query` as "?offset=..." when given.
    runtime::Value log(const runtime::Value& section, const std::string& query = "") const {
        return get(base() + "/sections/" + section.at("id").as_text() + "/log" + query);
    }
    // The results list's entries, parsed.
    runtime::Value listed() const { return get("/private/v1/standalone/results").get("results"); }
    // The files listing's entries, parsed.
    runtime::Value files() const { return get(base() + "/files").get("results"); }
    // The answer for the archive's file `name` (a byte page when it is one), as it came.
    support::HttpReply file(const std::string& name) const {
        return support::http_get(served_.port(), base() + "/files/" + name);
    }
    // The answer for `path` below the result's route ("/sections/1/log"), as it came.
    support::HttpReply ask(const std::string& path) const { return support::http_get(served_.port(), base() + path); }
    // The answer for `path` below the result's page address ("/archive/report.html"), as it came.
    support::HttpReply ask_page(const std::string& path) const {
        return support::http_get(served_.port(), "/results/" + server_.res_uuid.value_or("") + path);
    }

private:
    using Archive = korvex::log::commands::Archive;
    using ArchiveCatalog = korvex::log::commands::ArchiveCatalog;
    using LogViewerServer = korvex::log::commands::LogViewerServer;

    static std::shared_ptr<Archive> plain_archive(const std::filesystem::path& zip) {
        return std::make_shared<Archive>(zip);
    }
    static LogViewerServer::Options options(const std::filesystem::path& zip, const std::filesystem::path& static_dir,
                                            MakeArchive make) {
        korvex::log::commands::parser::init();
        return LogViewerServer::Options{
            .archive = make(zip),
            .latest = true,
            .make_catalog =
                [make] {
                    return std::make_unique<ArchiveCatalog>(
                        [make](const std::filesystem::path& p) { return make(p); }, /*index=*/false);
                },
            .static_dir = static_dir,
        };
    }
    std::string base() const { return "/private/v1/standalone/results/" + server_.res_uuid.value_or(""); }
    runtime::Value get(const std::string& target) const {
        auto answer = support::http_get(served_.port(), target);
        EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
        return answer.status == 200 ? runtime::json::loads(answer.body) : runtime::Value();
    }

    LogViewerServer server_;
    support::ServedApp served_;
};

}  // namespace support
