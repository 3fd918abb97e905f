#include <algorithm>
#include <chrono>

#include "korvex/reporter/line_channel.hpp"
#include "korvex/reporter/protocol.hpp"
#include "korvex/reporter/reporter.hpp"
#include "runtime/error.hpp"

namespace korvex::reporter {

using runtime::Value;

namespace {

// A big job's tree takes the reporter a while to build; silence longer than this means it hangs.
constexpr std::chrono::milliseconds kAnswerTimeout{60000};

Value fetch_testsuite(const std::string& socketpath, std::chrono::milliseconds answer_timeout) {
    std::string rest;
    runtime::fs::UniqueFd fd =
        detail::connect_reporter(socketpath, std::min(detail::kGreetingTimeout, answer_timeout), rest);
    detail::write_all(fd.get(), encode_frame(Value(runtime::Map{{"v", kProtocolVersion}, {"op", "testsuite"}})),
                      socketpath);
    detail::BlockingLines lines(fd.get(), socketpath);
    // Nothing is sent unasked after the greeting, so `rest` is empty; a frame in it is a fault.
    if (!rest.empty()) throw runtime::OSError("reporter at '" + socketpath + "' sent data before it was asked");
    Value answer = lines.next(answer_timeout);
    const Value type = answer.get("type");
    if (type == Value("testsuite")) return answer.get("data");
    if (type == Value("error"))
        throw runtime::OSError("reporter at '" + socketpath + "' answered: " + runtime::str(answer.get("message")));
    throw runtime::OSError("reporter at '" + socketpath + "' sent no test-suite tree: " + runtime::str(type));
}

}  // namespace

Explorer::Explorer(const ReportClient& client) {
    if (!client.connected()) throw runtime::RuntimeError("reporter client is not connected: " + client.socketpath());
    tree_ = fetch_testsuite(client.socketpath(), kAnswerTimeout);
}

Explorer::Explorer(const std::string& socketpath) : tree_(fetch_testsuite(socketpath, kAnswerTimeout)) {}

Explorer::Explorer(const std::string& socketpath, std::chrono::milliseconds answer_timeout)
    : tree_(fetch_testsuite(socketpath, answer_timeout)) {}

}  // namespace korvex::reporter
