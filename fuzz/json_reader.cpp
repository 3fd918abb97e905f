// The JSON reader: any bytes end in a value or an ordinary error, and what it reads writes out.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        runtime::Value value = runtime::json::loads(fuzz::bytes(data, size));
        (void)runtime::json::dumps(value, {.text_form = true});
    } catch (const runtime::Error&) {
    }
    return 0;
}
