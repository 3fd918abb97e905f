// The %-formatter of logging configuration: any format text is refused or applied to a record
// without overflow or huge allocation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "runtime/error.hpp"
#include "runtime/logging/percent_format.hpp"
#include "runtime/logging/record.hpp"

// Builds one log record on the first input and reuses it for every later one, constructing a
// formatter from each input's bytes and applying it, with a runtime::Error from either step
// dropped as a refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const runtime::logging::LogRecord record = [] {
        runtime::logging::RecordArgs args;
        args.name = "fuzz";
        args.level = 20;
        args.msg = "message";
        runtime::logging::LogRecord r(args);
        r.message = "message é";
        // The attributes differ in kind so that a conversion can meet a negative integer,
        // infinity, NaN, null, or 1e300, which has 301 digits in fixed notation.
        r.set_attribute("n", runtime::Value(int64_t{-42}));
        r.set_attribute("f", runtime::Value(1e300));
        r.set_attribute("inf", runtime::Value(HUGE_VAL));
        r.set_attribute("nan", runtime::Value(std::nan("")));
        r.set_attribute("none", runtime::Value());
        r.set_attribute("t", runtime::Value(std::string("text")));
        return r;
    }();
    try {
        runtime::logging::PercentFormat format(fuzz::bytes(data, size));
        std::string out;
        format.apply(record, out);
    } catch (const runtime::Error&) {
    }
    return 0;
}
