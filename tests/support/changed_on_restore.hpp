#pragma once
// An archive that a test changes while a read is on its way: just before the read brings back the
// file it lost (restore_missing), once; and a section route's answer as two viewers of one run
// give it alike.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "korvex/log/commands/archive/archive.hpp"
#include "runtime/json/json.hpp"
#include "support/http_server.hpp"

namespace support {

class ChangedOnRestore : public korvex::log::commands::Archive {
public:
    using Archive::Archive;
    // Run once, on the loop, before the next restore.
    std::function<void()> on_restore;

    runtime::aio::Task<bool> restore_missing(std::filesystem::path base, std::string path) override {
        if (auto change = std::exchange(on_restore, nullptr)) change();
        co_return co_await Archive::restore_missing(std::move(base), std::move(path));
    }
};

// The status and body of an answer, but for what names a viewer's own directories, which differ
// from viewer to viewer: a page's `file_name` (the xUnit output log the viewer wrote) and a
// command's `execute_id` (made from its log file's path).
inline std::string answered(const HttpReply& reply) {
    if (reply.status != 200 || !reply.header("content-type").starts_with("application/json")) {
        return std::to_string(reply.status) + " " + reply.body;
    }
    runtime::Value page = runtime::json::loads(reply.body);
    if (page.is_map()) page.as_map().erase("file_name");
    if (page.is_list()) {
        for (runtime::Value& entry : page.as_list()) {
            if (entry.is_map()) entry.as_map().erase("execute_id");
        }
    }
    return "200 " + runtime::json::dumps(page);
}

}  // namespace support
