// Placeholder bodies so callers link while the client is written.
#include "korvex/reporter/protocol.hpp"
#include "korvex/reporter/reporter.hpp"
#include "runtime/error.hpp"

namespace korvex::reporter {

// Shared through `state_`, with both flags atomic because `connected()` and `subscribed` may be
// read from threads other than the loop's.
struct ReportClient::State {
    std::string socketpath;
    std::atomic<bool> connected{false};
    std::atomic<bool> subscribed{false};
};

// `subscribed` is a reference into the state, so `state_` has to stay declared before it in the
// class: members are initialised in declaration order, and the reverse would dereference a null
// pointer.
ReportClient::ReportClient(std::string socketpath)
    : state_(std::make_shared<State>()), subscribed(state_->subscribed) {
    state_->socketpath = std::move(socketpath);
}
ReportClient::~ReportClient() = default;
void ReportClient::connect() { throw runtime::RuntimeError("reporter client: not built yet"); }
runtime::aio::Task<void> ReportClient::subscribe(Callback) { co_return; }
void ReportClient::close() { state_->connected = false; }
bool ReportClient::connected() const noexcept { return state_->connected; }
const std::string& ReportClient::socketpath() const noexcept { return state_->socketpath; }

// Takes only the path from the client, so its connection is left untouched.
Explorer::Explorer(const ReportClient& client) : Explorer(client.socketpath()) {}
Explorer::Explorer(const std::string&) { throw runtime::RuntimeError("reporter explorer: not built yet"); }

}  // namespace korvex::reporter
