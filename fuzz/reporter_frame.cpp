// Reporter frames as the live view receives them: the frame decoder, then the live reader's
// message and tree conversions on what it yields. Neither may crash, hang or run away on any line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvex/log/commands/parser/live/live.hpp"
#include "korvex/reporter/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    runtime::Value frame;
    try {
        frame = korvex::reporter::decode_frame(line);
    } catch (const std::exception&) {
        return 0;
    }
    korvex::log::commands::parser::live::SectionHandler handler;
    runtime::Value payload = frame.get("data");
    handler.parse_section(payload);  // never raises
    try {
        handler.parse_testsuite(payload);
    } catch (const std::exception&) {
    }
    return 0;
}
