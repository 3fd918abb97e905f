// The native reader: a results.yaml or results.json report of any content ends in a result
// model or an ordinary error (the first input byte picks the form).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "korvex/log/commands/parser/native/yaml_reader.hpp"
#include "runtime/error.hpp"
#include "runtime/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& dir = fuzz::scratch();
    dir.clear();
    dir.write(data[0] & 1 ? "results.json" : "results.yaml", fuzz::bytes(data + 1, size - 1));
    fuzz::DirectoryArchive archive(dir.path());
    auto reader = std::make_shared<korvex::log::commands::parser::YamlResultParser>(archive);
    try {
        auto parsed = fuzz::run_loop(reader->parse());
        (void)runtime::json::dumps(parsed->results, {.text_form = true});
    } catch (const runtime::Error&) {
    }
    return 0;
}
