// Socket.IO server object: handler registry (transport to follow).
#include "runtime/socketio/server.hpp"

#include "runtime/web/application.hpp"

namespace runtime::socketio {

struct Server::State {
    Options options;
};

Value Payload::add_binary(std::string bytes) {
    Value placeholder = Value::new_map();
    placeholder["_placeholder"] = true;
    placeholder["num"] = static_cast<long long>(attachments.size());
    attachments.push_back(std::move(bytes));
    return placeholder;
}

const std::string* Payload::binary(const Value& v) const {
    const Value* flag = v.find("_placeholder");
    const Value* num = v.find("num");
    if (!flag || !num || !flag->is_bool() || !flag->as_bool() || !num->is_int()) return nullptr;
    int64_t n = num->as_int();
    if (n < 0 || static_cast<uint64_t>(n) >= attachments.size()) return nullptr;
    return &attachments[static_cast<size_t>(n)];
}

Value connect_error(std::string message) {
    Value data = Value::new_map();
    data["message"] = std::move(message);
    return data;
}

Server::Server(Options options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }
Server::~Server() = default;
const Options& Server::options() const noexcept { return state_->options; }
void Server::attach(web::Application&) {}
void Server::add_namespace(std::string) {}
void Server::on_connect(std::string, ConnectHandler) {}
void Server::on_disconnect(std::string, DisconnectHandler) {}
void Server::on(std::string, std::string, EventHandler) {}
size_t Server::emit(std::string_view, Payload, std::string_view, std::string_view) { return 0; }
size_t Server::emit(std::string_view event, Value data, std::string_view nsp, std::string_view to) {
    return emit(event, Payload(List{std::move(data)}), nsp, to);
}
bool Server::disconnect(std::string_view, std::string_view) { return false; }
std::vector<std::string> Server::sockets(std::string_view) const { return {}; }
bool Server::connected(std::string_view, std::string_view) const { return false; }
void Server::close() {}

}  // namespace runtime::socketio
