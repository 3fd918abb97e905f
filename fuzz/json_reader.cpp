// The JSON reader on any bytes: an ordinary error or a value; a value written back (non-finite
// floats as null) reads again.
#include <cstddef>
#include <cstdint>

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
    runtime::json::loads(runtime::json::dumps(value, {.text_form = true}));
    return 0;
}
