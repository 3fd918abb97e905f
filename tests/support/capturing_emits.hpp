#pragma once
// A live view, or a server built on one, whose Socket.IO emits are kept for the test to read
// instead of being sent.
#include <string>
#include <utility>
#include <vector>

#include "runtime/aio/aio.hpp"
#include "runtime/value/value.hpp"

namespace support {

struct Sent {
    std::string event, to;
    runtime::Value data;
};

template <class View>
class CapturingEmits : public View {
public:
    using View::View;
    std::vector<Sent> sent;

    // The data of each `event` sent, in order; only those whose "cmd" is `cmd` when one is given.
    std::vector<runtime::Value> of(const std::string& event, const std::string& cmd = "") const {
        std::vector<runtime::Value> out;
        for (const auto& s : sent) {
            if (s.event == event && (cmd.empty() || runtime::str(s.data.get("cmd")) == cmd)) out.push_back(s.data);
        }
        return out;
    }

protected:
    void emit(const std::string& event, runtime::Value data, const std::string& to) override {
        sent.push_back({event, to, std::move(data)});
    }
    runtime::aio::Task<void> emit_heavy(std::string event, runtime::Value data, std::string to, size_t) override {
        sent.push_back({event, to, std::move(data)});
        co_return;
    }
};

}  // namespace support
