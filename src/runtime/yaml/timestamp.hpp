#pragma once
// YAML 1.1 timestamps: 2021-03-04 (a Date), 2021-3-4 10:11:12.5 +02:00 and the like (a DateTime).
#include <optional>
#include <string_view>

#include "runtime/value/value.hpp"

namespace runtime::yaml {

// Nothing when `s` is not in timestamp form. `implicit` is the stricter form a plain scalar
// needs (a date alone takes two-digit month and day). A well-formed timestamp that names an
// impossible date, time or offset raises ValueError.
std::optional<Value> resolve_timestamp(std::string_view s, bool implicit);

}  // namespace runtime::yaml
