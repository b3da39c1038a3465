/*
 * Range checks for configuration numbers that reject a value before any cast. number_within and
 * integer_within return nothing for non-numbers or out-of-range values. The checked_ forms turn
 * null into the fallback silently and any other rejection into the fallback plus one warning built
 * by out_of_range_text.
 */
#include "base/config_number.h"

#include <cmath>

#include <fmt/format.h>

#include "base/logging.h"

namespace vemo {

std::optional<double> number_within(const Json& value, double min, double max) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!(d >= min && d <= max)) return std::nullopt;  // NaN fails too
  return d;
}

std::optional<std::int64_t> integer_within(const Json& value, std::int64_t min,
                                           std::int64_t max) {
  // Non-negative integers can be held as unsigned, so they are compared as unsigned first. A value
  // above the int64 range is rejected before the cast: 2^63 with max 100 fails u > max.
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    // A negative max admits no unsigned value, and testing it first keeps the cast of max to
    // uint64 from turning it into a huge bound.
    if (max < 0 || u > static_cast<std::uint64_t>(max)) return std::nullopt;
    const auto i = static_cast<std::int64_t>(u);
    if (i < min) return std::nullopt;
    return i;
  }
  // Unsigned values were handled above, so only signed integers reach here.
  if (value.is_number_integer()) {
    const std::int64_t i = value.get<std::int64_t>();
    if (i < min || i > max) return std::nullopt;
    return i;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The negated comparison also rejects NaN, and trunc rejects fractions: 3.0 gives 3, 3.5 gives
    // nothing.
    if (!(d >= static_cast<double>(min) && d <= static_cast<double>(max)) || std::trunc(d) != d) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string out_of_range_text(std::string_view what, const Json& value, double min, double max) {
  // Compact dump without ASCII escaping; the replace handler keeps invalid UTF-8 in a string value
  // from throwing while the message is built.
  return fmt::format("{} must be a number from {} to {}, not {}", what, min, max,
                     value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

double checked_number(const Json& value, std::string_view what, double min, double max,
                      double fallback) {
  if (value.is_null()) return fallback;
  if (auto d = number_within(value, min, max)) return *d;
  LOG_WARNING("{}; using {}", out_of_range_text(what, value, min, max), fallback);
  return fallback;
}

std::int64_t checked_integer(const Json& value, std::string_view what, std::int64_t min,
                             std::int64_t max, std::int64_t fallback) {
  if (value.is_null()) return fallback;
  if (auto i = integer_within(value, min, max)) return *i;
  LOG_WARNING("{}; using {}",
              out_of_range_text(what, value, static_cast<double>(min), static_cast<double>(max)),
              fallback);
  return fallback;
}

}  // namespace vemo
