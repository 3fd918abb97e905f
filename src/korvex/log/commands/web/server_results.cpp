// Result list, result, section and command answers.
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "runtime/json/json.hpp"
#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/kept_executions.hpp"
#include "korvex/log/commands/web/run_served.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "korvex/log/commands/web/server_common.hpp"
#include "korvex/log/commands/utils.hpp"
#include "runtime/aio/side_by_side.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace web = runtime::web;
using namespace server_detail;

namespace server_detail {

bool is_robot(const parser::BaseResultsParser& result) {
    const runtime::Value* format = result.meta.find("result_format");
    return format && format->is_text() && format->as_text() == "robot";
}

std::shared_ptr<parser::LogSection> require_section(const std::shared_ptr<parser::LogSection>& section,
                                                    const std::string& section_uuid) {
    if (!section) throw runtime::KeyError("Section '" + section_uuid + "' does not exist");
    return section;
}

}  // namespace server_detail

LogViewerServer::Task<web::Response> LogViewerServer::results_list(Request request) {
    runtime::Value page;
    try {
        runtime::Value filters = runtime::Value::new_map();
        for (const auto& [key, value] : request.query()) {
            if (!filters.contains(key)) filters[key] = value;
        }
        ArchiveCatalog* catalog = archives.get();
        // A named local: GCC 12 destroys a capturing lambda temporary in a co_await expression twice.
        utils::PageReader reader = [catalog, filters](int64_t offset, int64_t limit) {
            return catalog->get_archives(filters, offset, limit);
        };
        page = co_await utils::paginate(request, reader);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Exception encountered when retrieving results: ", std::current_exception());
        co_return error_answer("Failed to retrieve results", 500);
    }
    // Date-time values (a device-clean job's times) are written as text, like the result itself.
    co_return json_answer(page, 200, true);
}

LogViewerServer::Task<web::Response> LogViewerServer::results(Request request) {
    try {
        const std::string result_uuid = request.match_info("result_uuid");
        auto archive = co_await archives->get_archive(result_uuid);
        auto result = co_await archives->get_results(result_uuid);
        if (!archive->keeps_model(result)) co_return json_answer(result->results, 200, true);
        if (dumped_model_.lock() != result) {
            runtime::json::DumpOptions options;
            options.text_form = true;
            dumped_text_.reset();  // the old text goes before the new one is written
            // Written side by side on the machine's threads while the loop waits: a whole result
            // of 100k sections is some 60 MB of text, the longest wait of a first open.
            dumped_text_ = std::make_shared<const std::vector<std::string>>(
                runtime::json::dumps_in_pieces(result->results, options, runtime::aio::side_by_side_threads()));
            dumped_model_ = result;
        }
        co_return Response::json(dumped_text_, 200, _default_header);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Exception encountered when retrieving result: ", std::current_exception());
        co_return error_answer("Failed to retrieve the result", 500);
    }
}

LogViewerServer::Task<web::Response> LogViewerServer::sections(Request request) {
    try {
        std::string section_uuid = request.match_info("section_uuid");
        auto result = co_await archives->get_results(request.match_info("result_uuid"));
        auto section = require_section(result->get_section(section_uuid), section_uuid);
        co_return json_answer(section->data, 200, true);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug("Exception encountered when retrieving section: ", std::current_exception());
        co_return error_answer("Failed to retrieve the section", 500);
    }
}

namespace {

// The commands of `section`, a section of `result`, as the commands route answers them.
LogViewerServer::Task<web::Response> commands_scan(const LogViewerServer& server,
                                                   std::shared_ptr<parser::BaseResultsParser> result,
                                                   std::shared_ptr<parser::LogSection> section) {
    // A kept model's log files stay the same files: its scan of a section is kept with it.
    if (section->archive->keeps_model(result)) {
        auto kept = co_await result->kept_executions().scan(section);
        co_return LogViewerServer::Response::json(kept->answer, 200, server._default_header);
    }
    auto executions = co_await section->all_executions();
    co_return server.json_answer(executions);
}

// What the commands route answers (with 500) when the commands cannot be had: its result, its
// section or its scan failed (`failure`, logged at debug level).
web::Response commands_failure(const LogViewerServer& server, const std::exception_ptr& failure) {
    logger().debug("Exception encountered when retrieving executions of section:", failure);
    return server.error_answer("Failed to retrieve the command", 500);
}

// The commands route's answer for the section of one run (RunAnswer): that run's section scanned.
LogViewerServer::Task<std::optional<web::Response>> commands_answer(const LogViewerServer& server,
                                                                    std::string section_uuid, NamedSection named,
                                                                    bool last) {
    std::function<LogViewerServer::Task<web::Response>()> scan = [&server, named, section_uuid] {
        return commands_scan(server, named.result, require_section(named.section, section_uuid));
    };
    RunRead<web::Response> scanned = co_await read_of_run(named, std::move(scan), last);
    if (scanned.again()) co_return std::nullopt;
    if (scanned.failure) co_return commands_failure(server, scanned.failure);
    co_return std::move(*scanned.value);
}

}  // namespace

LogViewerServer::Task<web::Response> LogViewerServer::commands(Request request) {
    const std::string result_uuid = request.match_info("result_uuid");
    const std::string section_uuid = request.match_info("section_uuid");
    NamedSection named;
    try {
        named.result = co_await archives->get_results(result_uuid);
        named.section = named.result->get_section(section_uuid);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        co_return commands_failure(*this, std::current_exception());
    }
    RunAnswer answer = [this, section_uuid](NamedSection n, bool last) {
        return commands_answer(*this, section_uuid, std::move(n), last);
    };
    std::optional<web::Response> answered =
        co_await answer_from_run_served(*archives, result_uuid, section_uuid, std::move(named), std::move(answer));
    if (!answered) {
        co_return commands_failure(*this, std::make_exception_ptr(runtime::RuntimeError(
                                               runtime::text::format("Result {} could not be had", result_uuid))));
    }
    co_return std::move(*answered);
}

}  // namespace korvex::log::commands
