#pragma once
// Robot Framework time texts ("20240301 10:15:30.250", format "%Y%m%d %H:%M:%S.%f") and the
// texts the result model keeps: date-times "2024-03-01 10:15:30.250000" (the fraction only when
// not zero) and durations "H:MM:SS[.ffffff]", preceded by "N day(s), " for a day or more; a
// negative duration is a negative day count and a positive remainder ("-1 day, 23:59:59").
//
// rebot writes "N/A" for the times of a combined top suite: such a time is no time, and its
// date-time text and any duration from it are the empty text. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::log::commands::parser::robot_time {

// Microseconds since 0001-01-01 00:00:00.
using Instant = int64_t;

// The time of a Robot time text; nullopt for "N/A". ValueError for any other text that does not
// match the format wholly (an empty text, no fraction, out-of-range fields).
std::optional<Instant> parse(std::string_view text);

std::string datetime_text(Instant t);
std::string duration_text(Instant start, Instant stop);

// The date-time text of a Robot time text ("" for "N/A"); ValueError as `parse`.
std::string to_datetime_text(std::string_view text);
// The duration text of stop minus start ("" when either is "N/A"); the stop text is read first.
std::string to_duration_text(std::string_view start, std::string_view stop);

}  // namespace korvex::log::commands::parser::robot_time
