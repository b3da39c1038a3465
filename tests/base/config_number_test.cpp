/*
 * Tests the range-checked readers for numeric configuration values. checked_number and
 * checked_integer take a parsed JSON value, a key name, a range and a fallback. They return the
 * value only when it is the right kind and lies within the range. Otherwise they return the
 * fallback and log exactly one line naming the key and the rejected value. integer_within returns
 * an empty optional instead of logging.
 */
#include "base/config_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/log_capture.h"

namespace vemo {
namespace {

// One table row; the warning is tested by its first character, so an empty string selects the
// branch that requires an empty log.
struct NumberCase {
  const char* text;      // the configured value as JSON text
  double expected;       // what the reader gets (range 0-100, fallback 7)
  const char* warning;   // the log line, or "" for none
};

// Values out of range or of the wrong kind give the fallback and one clear
// line; none reaches a conversion.
TEST(ConfigNumberTest, NumbersOutsideTheirRangeFallBackWithAClearMessage) {
  // JSON null falls back silently, while a quoted "50" or an array is rejected and shown in the
  // warning as its JSON text, quotes and brackets included.
  const NumberCase cases[] = {
      {"0", 0, ""},
      {"100", 100, ""},
      {"42.5", 42.5, ""},
      {"null", 7, ""},
      {"1e10", 7, "audio_threshold must be a number from 0 to 100, not 10000000000.0; using 7"},
      {"1e300", 7, "audio_threshold must be a number from 0 to 100, not 1e+300; using 7"},
      {"99999999999", 7, "audio_threshold must be a number from 0 to 100, not 99999999999; using 7"},
      {"18446744073709551615", 7,
       "audio_threshold must be a number from 0 to 100, not 18446744073709551615; using 7"},
      {"-9223372036854775808", 7,
       "audio_threshold must be a number from 0 to 100, not -9223372036854775808; using 7"},
      {"-0.5", 7, "audio_threshold must be a number from 0 to 100, not -0.5; using 7"},
      {"\"50\"", 7, "audio_threshold must be a number from 0 to 100, not \"50\"; using 7"},
      {"[1]", 7, "audio_threshold must be a number from 0 to 100, not [1]; using 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::LogCapture log;
    EXPECT_EQ(checked_number(Json::parse(c.text), "audio_threshold", 0, 100, 7), c.expected);
    // A case with a warning must log exactly that one line and nothing more.
    if (*c.warning) {
      EXPECT_EQ(log.messages(), std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

struct IntegerCase {
  const char* text;
  std::int64_t expected;  // range 1-65535, fallback 8080
  bool warns;
};

TEST(ConfigNumberTest, WholeNumbersOutsideTheirRangeNeverWrap) {
  // 8081.0 counts as a whole number and is accepted, while 80.5, true and 0 are each rejected with
  // a warning.
  const IntegerCase cases[] = {
      {"1", 1, false},
      {"65535", 65535, false},
      {"8081.0", 8081, false},
      {"null", 8080, false},
      {"0", 8080, true},
      {"65536", 8080, true},
      {"99999999999", 8080, true},  // would wrap to 1215752191 as an int
      {"4294975376", 8080, true},   // 2^32 + 8080: would wrap to 8080
      {"18446744073709551615", 8080, true},
      {"-9223372036854775808", 8080, true},
      {"1e300", 8080, true},
      {"-1e300", 8080, true},
      {"80.5", 8080, true},
      {"true", 8080, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::LogCapture log;
    EXPECT_EQ(checked_integer(Json::parse(c.text), "gui_port", 1, 65535, 8080), c.expected);
    // Only the fixed start of the message is compared: rfind with position 0 returns 0 only when
    // the message begins with that prefix.
    EXPECT_EQ(log.messages().size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(log.messages()[0].rfind("gui_port must be a number from 1 to 65535, not ", 0), 0u)
          << log.messages()[0];
    }
  }
}

TEST(ConfigNumberTest, FullRangeOfSignedIntegers) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(integer_within(Json(hi), lo, hi), hi);
  EXPECT_EQ(integer_within(Json(lo), lo, hi), lo);
  // 1 << 63 is one past the int64 maximum, so it must be rejected rather than converted; the
  // double 9.3e18 likewise lies above the maximum of about 9.22e18.
  EXPECT_EQ(integer_within(Json(std::uint64_t{1} << 63), lo, hi), std::nullopt);
  EXPECT_EQ(integer_within(Json(9.3e18), lo, hi), std::nullopt);
  // A value of the right kind that lies above an all-negative range also gives an empty optional.
  EXPECT_EQ(integer_within(Json(5), -10, -1), std::nullopt);
}

}  // namespace
}  // namespace vemo
