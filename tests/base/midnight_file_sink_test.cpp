/*
 * Tests MidnightFileSink through log::setup. When the clock passes local midnight, the current
 * file is renamed with the finished day's date and a fresh file takes its place, so each day keeps
 * its own file. next_local_midnight finds the boundary in local time, so the test holds in any
 * time zone.
 */
#include "base/midnight_file_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>

#include "support/manual_clock.h"
#include "base/logging.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The first local midnight after t.
double next_local_midnight(double t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // mktime normalizes a day past the month's end, and tm_isdst of -1 lets it choose daylight
  // saving for that midnight.
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

TEST(MidnightFileSinkTest, RotatesAtLocalMidnightAndKeepsEveryDay) {
  test::TempDir dir;
  double midnight = next_local_midnight(1'712'345'678.0);
  test::ManualClock clock(midnight - 10);
  log::SetupOptions o;
  o.log_dir = dir / "logfiles";
  o.clock = &clock;
  o.console = false;
  auto file = log::setup(o);

  LOG_INFO("day one");
  std::string day1 = log::MidnightFileSink::local_day(midnight - 10);
  clock.set(midnight + 5);
  LOG_INFO("day two");
  std::string day2 = log::MidnightFileSink::local_day(midnight + 5);
  double midnight2 = next_local_midnight(midnight + 5);
  clock.set(midnight2 + 1);
  LOG_INFO("day three");
  log::reset_to_startup();

  // Ten seconds before and five seconds after midnight must fall on different local days.
  ASSERT_NE(day1, day2);
  auto rotated1 = file.string() + "." + day1;
  auto rotated2 = file.string() + "." + day2;
  EXPECT_THAT(test::read_file(rotated1), HasSubstr("day one"));
  EXPECT_THAT(test::read_file(rotated1), Not(HasSubstr("day two")));
  EXPECT_THAT(test::read_file(rotated2), HasSubstr("day two"));
  EXPECT_THAT(test::read_file(file), HasSubstr("day three"));
  // After the second rollover the current file holds only the third day's records.
  EXPECT_THAT(test::read_file(file), Not(HasSubstr("day two")));

  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(o.log_dir)) {
    names.insert(e.path().filename().string());
  }
  // Both rotated days are kept beside the current file, and no other file is created.
  EXPECT_EQ(names,
            (std::set<std::string>{file.filename().string(), file.filename().string() + "." + day1,
                                   file.filename().string() + "." + day2}));
}

TEST(MidnightFileSinkTest, LocalDayFormat) {
  std::regex day(R"(\d{4}-\d{2}-\d{2})");
  EXPECT_TRUE(std::regex_match(log::MidnightFileSink::local_day(1'712'345'678.0), day));
}

}  // namespace
}  // namespace vemo
