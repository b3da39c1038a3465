// Numbers from the configuration checked against the range their reader can
// use, before any conversion: a value outside it never reaches a cast (where
// it would be undefined behaviour or wrap silently) and is named in one clear
// log line instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vemo {

// The value when it is a number from `min` to `max`; nothing otherwise.
std::optional<double> number_within(const Json& value, double min, double max);
// The value when it is a whole number from `min` to `max` (as an integer or
// as a float without fraction); nothing otherwise.
std::optional<std::int64_t> integer_within(const Json& value, std::int64_t min, std::int64_t max);

// "{what} must be a number from {min} to {max}, not {value}"
std::string out_of_range_text(std::string_view what, const Json& value, double min, double max);

// The value when within range. Otherwise `fallback`, with a warning naming
// `what`, the range, the value and the fallback; an absent (null) value gives
// `fallback` without a word.
double checked_number(const Json& value, std::string_view what, double min, double max,
                      double fallback);
std::int64_t checked_integer(const Json& value, std::string_view what, std::int64_t min,
                             std::int64_t max, std::int64_t fallback);

}  // namespace vemo
