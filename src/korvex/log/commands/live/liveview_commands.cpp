// The browser command protocol of the live view: the dispatcher and the tail registry's commands.
#include "korvex/log/commands/live/liveview_engine.hpp"
#include "korvex/log/commands/live/run_relative_text.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/logging.hpp"
#include "runtime/text/format.hpp"

namespace korvex::log::commands {

using runtime::Value;
using runtime::aio::Task;
using runtime::text::format;

namespace {

runtime::logging::Logger& logger() {
    static auto& log = runtime::logging::get_logger("korvex.log.commands._liveview_engine");
    return log;
}

}  // namespace

Task<void> LiveViewSIO::liveview(std::string sid, Value message) {
    // Not a mapping: no answer; the failure goes to the Socket.IO server.
    if (!message.is_map()) {
        throw runtime::TypeError(format("liveview message must be a mapping, not {}", runtime::type_name(message)));
    }
    Value cmd = message.get("cmd");
    std::exception_ptr failure;
    try {
        if (!runtime::truthy(cmd)) {
            logger().debug("No cmd provided.");
            emit("liveview", runtime::Map{{"cmd", "error"}, {"data", "No cmd provided."}}, sid);
            co_return;
        }
        const std::string word = cmd.is_text() ? cmd.as_text() : std::string();
        if (cmd.is_text() && word == "tasklog") {
            co_await liveview_tasklog(sid, message);
        } else if (cmd.is_text() && word == "section_log") {
            co_await liveview_section_log(sid, message);
        } else if (cmd.is_text() && word == "files") {
            co_await liveview_files(sid, message);
        } else if (cmd.is_text() && word == "readfile") {
            co_await liveview_readfile(sid, message);
        } else if (cmd.is_text() && word == "get_testsuite") {
            co_await liveview_get_testsuite(sid, message);
        } else if (cmd.is_text() && word == "stop_tailing") {
            co_await liveview_stop_tailing(sid, message);
        } else {
            std::string text = format("cmd {} is not supported.", runtime::str(cmd));
            logger().debug(text);
            emit("liveview", runtime::Map{{"cmd", "error"}, {"data", text}}, sid);
        }
    } catch (...) {
        runtime::aio::rethrow_if_cancelled();
        failure = std::current_exception();
    }
    if (!failure) co_return;
    std::string text = format("Encounter exception while handling cmd {}.", runtime::str(cmd));
    logger().debug(text);
    logger().debug(runtime::format_trace(failure));
    // The browser named run files relative to the run directory; so does the answer.
    std::string reason = relative_to_run(runtime::error_message(failure), *runinfo_dir);
    emit("liveview", runtime::Map{{"cmd", "error"}, {"received_cmd", cmd}, {"data", text + " " + reason}}, sid);
}

void LiveViewSIO::_start_tailing(const std::string& sid, const std::string& name, const std::string& event_name) {
    tailing_records.start(sid, name, event_name);
}

std::optional<TailRecord> LiveViewSIO::_check_stop(const std::string& sid, const std::string& name,
                                                   const std::string& event_name) {
    return tailing_records.check_stop(sid, name, event_name);
}

Task<void> LiveViewSIO::liveview_stop_tailing(std::string sid, Value message) {
    // Every failure here is ignored: a stop for nothing stops nothing.
    Value data = message.get("data");
    if (!runtime::truthy(data) || !data.is_map()) co_return;
    const Value* event_name = data.find("event_name");
    const Value* name = data.find("name");
    if (!event_name || !name || event_name->is_null() || name->is_null()) co_return;
    // Marks this session's record only, and wakes its tail so that it ends now.
    tailing_records.stop(sid, runtime::str(*name), runtime::str(*event_name));
}

}  // namespace korvex::log::commands
