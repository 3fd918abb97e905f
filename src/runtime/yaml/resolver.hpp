#pragma once
// YAML 1.1 typing of scalars, as a YAML 1.1 safe loader types them. Used by the composer; pure
// functions, any thread.
#include <string>
#include <string_view>

#include "runtime/value/value.hpp"

namespace runtime::yaml {

// The value of a plain (unquoted, untagged) scalar: null (~, null, empty), booleans
// (yes/no/true/false/on/off in lower, Capital and UPPER case), ints (decimal, 0-led octal,
// 0x, 0b, base 60 like 1:01:02, underscores anywhere after the first digit), floats (a dot is
// required; an exponent needs its sign: 1.0e+5 is a float, 1e5 a text; .inf, .nan, base 60),
// timestamps (date-times, or dates when there is no time of day); anything else is a text.
// Ints past int64 become floats. A timestamp naming an impossible date or time raises ValueError.
Value resolve_plain(std::string_view text);

// The value of a scalar with an explicit standard tag ("tag:yaml.org,2002:int" and so on).
// Text that does not fit the tag, and any tag other than str, int, float, bool, null and
// timestamp, raise ValueError.
Value construct_tagged(std::string_view tag, std::string_view text);

// The text a scalar key takes: texts stay, other scalars take the text the JSON writer would
// give them (null, true, 1, 1.5, Infinity), dates their text form. Lists and maps raise ValueError.
std::string key_text(const Value& key);

}  // namespace runtime::yaml
