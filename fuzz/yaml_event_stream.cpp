// libyaml's events as the YAML loader reads them: any bytes give the same events, and the same
// error where reading stops, whether the stream reads ahead on its thread or inline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "runtime/error.hpp"
#include "runtime/yaml/event_stream.hpp"

namespace {

std::string events_of(std::string_view text, size_t read_ahead_bytes) {
    runtime::yaml::EventStream stream(text, read_ahead_bytes);
    std::string out;
    try {
        for (;;) {
            const runtime::yaml::Event& e = stream.next();
            out += std::to_string(e.type) + (e.plain ? "p" : "q") + std::to_string(e.text.size()) + ":";
            out.append(e.text).append("|").append(e.anchor).append("|").append(e.tag).append("\n");
            if (e.type == YAML_STREAM_END_EVENT) return out;
        }
    } catch (const runtime::ValueError& error) {
        return out + "error " + error.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::bytes(data, size);
    if (events_of(text, 0) != events_of(text, SIZE_MAX)) std::abort();
    return 0;
}
