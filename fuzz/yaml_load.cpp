// The YAML loader (composer and YAML 1.1 resolver): any bytes end in a value or an ordinary
// error, bounded in time and memory (aliases, nesting, base-60 numbers).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"
#include "runtime/yaml/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        runtime::Value value = runtime::yaml::load(fuzz::bytes(data, size));
        // What the viewer does next with a report: write it as JSON.
        (void)runtime::json::dumps(value, {.text_form = true});
    } catch (const runtime::Error&) {
    }
    return 0;
}
