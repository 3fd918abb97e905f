#pragma once
// Pieces of the runtime's text forms, for writers that lay out containers themselves (JSON)
// and for messages that quote a text.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/value/value.hpp"

namespace runtime {

// 1.0, 0.1, 1e+16, 1e-05, inf, nan: shortest digits that read back to the same double.
std::string float_repr(double d);
// The text quoted and escaped as the runtime's repr shows it ('a', "it's", '\n', '\x00').
std::string text_repr(std::string_view s);
void append_text_repr(std::string& out, std::string_view s);
// None, True/False, ints and floats.
std::string scalar_text(const Value& v);
// 2021-03-04; 2021-03-04 10:11:12.000500+02:00 (fraction only when non-zero).
std::string date_text(const Date& d);
std::string datetime_text(const DateTime& d);
// The ISO-8601 form: the same with "T" between date and time (2021-03-04T10:11:12+02:00).
std::string datetime_isoformat(const DateTime& d);
// +02:00, -05:30, +01:02:03 (seconds only when non-zero).
std::string utc_offset_text(int32_t seconds);
// datetime.date(2021, 3, 4), datetime.datetime(2021, 3, 4, 10, 11, tzinfo=...).
std::string date_repr(const Date& d);
std::string datetime_repr(const DateTime& d);

}  // namespace runtime
