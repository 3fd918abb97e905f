// The JSON reader on any bytes: an ordinary error or a value; a value written back (non-finite
// floats as null) reads again, and written in pieces side by side it is the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    runtime::Value value;
    try {
        value = runtime::json::loads(fuzz::bytes(data, size));
    } catch (const runtime::Error&) {
        return 0;
    }
    const std::string text = runtime::json::dumps(value, {.text_form = true});
    runtime::json::loads(text);
    std::string joined;
    for (const std::string& piece : runtime::json::dumps_in_pieces(value, {.text_form = true}, 3)) joined += piece;
    if (joined != text) __builtin_trap();
    return 0;
}
