// Section and command log answers: pages of a section's log by bytes and by lines, its first
// error line, and a command's lines. Each is read from the run the archive serves (run_served.hpp).
// GCC 12 reports asio's recycling frame allocator as a mismatched new/delete in some coroutine
// frames (a known false positive: both sides are awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <functional>
#include <optional>

#include "korvex/log/commands/archive/archive_base.hpp"
#include "korvex/log/commands/parser/core/kept_executions.hpp"
#include "korvex/log/commands/parser/core/section_support.hpp"
#include "korvex/log/commands/web/run_served.hpp"
#include "korvex/log/commands/web/server.hpp"
#include "korvex/log/commands/web/server_common.hpp"
#include "korvex/log/commands/utils.hpp"
#include "runtime/error.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

namespace web = runtime::web;
using namespace server_detail;
using runtime::Value;
using runtime::aio::Task;
using runtime::text::format;

namespace {

constexpr const char* kNoLogContent = "Exception encountered when get log content of the section:";

// What a section route answers (with 400) when its result cannot be had or the lookup fails.
std::string invalid_section(const std::string& section_uuid) {
    return format("Invalid section - {}, section could not be read.", section_uuid);
}

// What a section log read that failed answers (with 404), as every page of a section's log says
// it: the section, when it has a log file, else the failure itself; logged at debug level.
std::string logged_read_failure(const parser::LogSection& section, const std::string& section_uuid,
                                const std::exception_ptr& failure) {
    std::string message = !section.logfile.empty() ? format("Section {} log reading got exceptions", section_uuid)
                                                   : runtime::error_message(failure);
    logger().debug(message, failure);
    return message;
}

// What the command log routes answer (with 500) when the command cannot be found: its result,
// its section or its scan failed (`failure`, logged at debug level).
web::Response invalid_command(const LogViewerServer& server, const std::string& execution_uuid,
                              const std::exception_ptr& failure) {
    logger().debug("Exception encountered when get log content of the command:", failure);
    return server.error_answer(format("Invalid command - {}, command could not be read.", execution_uuid), 500);
}

// The ids a section route names.
struct SectionRoute {
    std::string result_uuid, section_uuid;
};

// A page of a section's log, by bytes or by lines, as the log routes ask for it.
struct LogWindow {
    int64_t offset = 0;
    int64_t limit = 0;  // the page asked for, or the route's default page
    bool lines = false;
    bool raw = false;
};

// The log routes' answer for the section of one run (RunAnswer).
Task<std::optional<web::Response>> section_log_answer(const LogViewerServer& server, SectionRoute route,
                                                      LogWindow window, NamedSection named, bool last) {
    const std::shared_ptr<parser::LogSection> section = named.section;
    const bool robot = is_robot(*named.result);
    if (window.lines && robot) {
        const std::string text = "Service not yet supports logline read and save on robot format!";
        logger().debug(text);
        co_return server.error_answer(text, 400);
    }
    if (!section) {
        // The read cannot run and its failure answer cannot consult the section either.
        logger().debug(kNoLogContent, std::make_exception_ptr(runtime::KeyError(
                                          format("Section '{}' does not exist", route.section_uuid))));
        co_return server.error_answer("Can not get log content of the section!", 500);
    }
    std::function<Task<Value>()> read = [section, window] {
        return window.lines ? section->read_log_lines(window.offset, window.limit)
                            : section->read_logs(window.offset, window.limit);
    };
    RunRead<Value> page = co_await read_of_run(named, std::move(read), last);
    if (page.again()) co_return std::nullopt;
    if (page.failure) co_return server.error_answer(logged_read_failure(*section, route.section_uuid, page.failure), 404);
    Value& answer = *page.value;
    try {
        if (window.raw) co_return server.json_answer(answer.at("file_content"));
        if (!robot) {
            answer["start"] = section->log_start;
            answer["file_name"] = section->get("log_file");
            answer["end"] = section->log_start + section->log_size;
        }
        answer["section_name"] = section->get("section_name");
        answer["section_result"] = section->get("result");
        answer["result_id"] = route.result_uuid;
        co_return server.json_answer(answer);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        logger().debug(kNoLogContent, std::current_exception());
        co_return server.error_answer("Can not get log content of the section!", 500);
    }
}

// The first error route's answer for the section of one run (RunAnswer).
Task<std::optional<web::Response>> first_error_answer(const LogViewerServer& server, SectionRoute route,
                                                      NamedSection named, bool last) {
    const std::shared_ptr<parser::LogSection> section = named.section;
    if (!section) co_return server.error_answer(invalid_section(route.section_uuid), 400);
    if (is_robot(*named.result)) {
        co_return server.error_answer("Service not yet supports the first error lookup on robot format!", 400);
    }
    std::function<Task<Value>()> read = [section] { return parser::read_section_first_error(*section); };
    RunRead<Value> found = co_await read_of_run(named, std::move(read), last);
    if (found.again()) co_return std::nullopt;
    if (found.failure) co_return server.error_answer(logged_read_failure(*section, route.section_uuid, found.failure), 404);
    co_return server.json_answer(*found.value);
}

// The command's answer for the section of one run (RunAnswer): the command is found in that
// run's section, and its lines read from that run.
Task<std::optional<web::Response>> command_log_answer(const LogViewerServer& server, SectionRoute route,
                                                      std::string execution_uuid, NamedSection named, bool last) {
    const std::shared_ptr<parser::BaseResultsParser> result = named.result;
    const std::shared_ptr<parser::LogSection> section = named.section;
    if (!section) {
        co_return invalid_command(server, execution_uuid, std::make_exception_ptr(runtime::KeyError(
                                                             format("Section '{}' does not exist", route.section_uuid))));
    }
    // A kept model finds the command in its kept scan of the section (see commands).
    std::function<Task<std::shared_ptr<parser::LogExecute>>()> find = [result, section, execution_uuid] {
        if (section->archive->keeps_model(result)) return result->kept_executions().execution(section, execution_uuid);
        return section->get_execution(execution_uuid);
    };
    RunRead<std::shared_ptr<parser::LogExecute>> execution = co_await read_of_run(named, std::move(find), last);
    if (execution.again()) co_return std::nullopt;
    if (execution.failure) co_return invalid_command(server, execution_uuid, execution.failure);
    std::function<Task<Value>()> read = [execution = *execution.value, execution_uuid]() -> Task<Value> {
        if (!execution) throw runtime::KeyError(format("Execution '{}' does not exist", execution_uuid));
        return execution->read_logs();
    };
    RunRead<Value> page = co_await read_of_run(named, std::move(read), last);
    if (page.again()) co_return std::nullopt;
    if (page.failure) {
        logger().debug(runtime::format_trace(page.failure));
        co_return server.error_answer("Command log reading got exception.", 404);
    }
    try {
        (*page.value)["section_name"] = section->contains("section_name") ? section->at("section_name") : section->get("step_name");
        co_return server.json_answer(*page.value);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        co_return invalid_command(server, execution_uuid, std::current_exception());
    }
}

}  // namespace

LogViewerServer::Task<web::Response> LogViewerServer::logfile_sec(Request request) {
    SectionRoute route{request.match_info("result_uuid"), request.match_info("section_uuid")};
    std::optional<NamedSection> named = co_await named_section(*archives, route.result_uuid, route.section_uuid);
    if (!named) co_return error_answer(invalid_section(route.section_uuid), 400);
    // Not caught here: a non-integer offset or limit is the error middleware's 500.
    LogWindow window;
    window.offset = utils::query_int(request.query_param("offset").value_or("0"));
    auto limit_text = request.query_param("limit");
    const int64_t limit = limit_text ? utils::query_int(*limit_text) : fread_size;
    window.raw = utils::is_true(request.query_param("raw"));
    if (window.offset < 0 || limit <= 0) {
        co_return error_answer("offset must be greater or equal to 0, limit must be greater than 0", 500);
    }
    const std::string& path = request.path();
    window.lines = path.substr(path.rfind('/') + 1) == "logline";
    window.limit = limit_text ? limit : window.lines ? fread_line : fread_size;
    RunAnswer answer = [this, route, window](NamedSection n, bool last) {
        return section_log_answer(*this, route, window, std::move(n), last);
    };
    std::optional<web::Response> answered = co_await answer_from_run_served(
        *archives, route.result_uuid, route.section_uuid, std::move(*named), std::move(answer));
    if (!answered) co_return error_answer(invalid_section(route.section_uuid), 400);
    co_return std::move(*answered);
}

LogViewerServer::Task<web::Response> LogViewerServer::first_error(Request request) {
    SectionRoute route{request.match_info("result_uuid"), request.match_info("section_uuid")};
    std::optional<NamedSection> named = co_await named_section(*archives, route.result_uuid, route.section_uuid);
    if (!named) co_return error_answer(invalid_section(route.section_uuid), 400);
    RunAnswer answer = [this, route](NamedSection n, bool last) {
        return first_error_answer(*this, route, std::move(n), last);
    };
    std::optional<web::Response> answered = co_await answer_from_run_served(
        *archives, route.result_uuid, route.section_uuid, std::move(*named), std::move(answer));
    if (!answered) co_return error_answer(invalid_section(route.section_uuid), 400);
    co_return std::move(*answered);
}

LogViewerServer::Task<web::Response> LogViewerServer::logfile_cmd(Request request) {
    SectionRoute route{request.match_info("result_uuid"), request.match_info("section_uuid")};
    const std::string execution_uuid = request.match_info("execution_uuid");
    NamedSection named;
    try {
        named.result = co_await archives->get_results(route.result_uuid);
        named.section = named.result->get_section(route.section_uuid);
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        co_return invalid_command(*this, execution_uuid, std::current_exception());
    }
    RunAnswer answer = [this, route, execution_uuid](NamedSection n, bool last) {
        return command_log_answer(*this, route, execution_uuid, std::move(n), last);
    };
    std::optional<web::Response> answered = co_await answer_from_run_served(
        *archives, route.result_uuid, route.section_uuid, std::move(named), std::move(answer));
    if (!answered) {
        co_return invalid_command(*this, execution_uuid, std::make_exception_ptr(runtime::RuntimeError(
                                                             format("Result {} could not be had", route.result_uuid))));
    }
    co_return std::move(*answered);
}

}  // namespace korvex::log::commands
