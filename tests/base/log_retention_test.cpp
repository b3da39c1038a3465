/*
 * Tests log expiry. remove_expired_logs deletes files that follow the program's naming and are
 * older than the retention period, spares the file given as current, and returns the removed
 * paths. The same expiry runs when logging is set up and when the midnight sink rotates. noon()
 * keeps day offsets whole days in local time, and touch() backdates a file by setting its
 * modification time.
 */
#include "base/log_retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/midnight_file_sink.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Local noon `offset` days after 2026-03-15: whole days apart whatever the
// time zone and its daylight-saving changes.
double noon(int offset) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 15 + offset;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  // tm_isdst of -1 lets mktime decide daylight saving, and mktime also normalizes a day of the
  // month past the month's end.
  return static_cast<double>(std::mktime(&tm));
}

std::string day(int offset) { return log::MidnightFileSink::local_day(noon(offset)); }

void touch(const fs::path& file, int written_day) {
  test::write_file(file, "x\n");
  auto t = std::chrono::sys_seconds{std::chrono::seconds{static_cast<long long>(noon(written_day))}};
  fs::last_write_time(file, std::chrono::file_clock::from_sys(t));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(LogRetentionTest, RemovesOnlyTheProgramsOwnExpiredFiles) {
  struct Case {
    std::string name;
    int written_day;  // modification time, days from today
    bool removed;
  };
  const std::vector<Case> cases = {
      // Rotated files age by the day in their name.
      {"app1700000000.log." + day(-31), 0, true},
      {"app1700000000.log." + day(-45) + ".1", 0, true},
      {"app1700000000.log." + day(-30), -90, false},
      {"app1700000000.log." + day(-1), -90, false},
      // A start's file ages by its last write.
      {"app1690000000.log", -40, true},
      {"app1690000001.log", -2, false},
      // The file being written stays whatever its age.
      {"app1800000000.log", -100, false},
      // Not the program's naming.
      {"app.log." + day(-100), -100, false},
      {"app1700000000.log." + day(-100) + ".gz", -100, false},
      {"app1700000000.log.bak", -100, false},
      {"server.log." + day(-100), -100, false},
      {"notes.txt", -100, false},
  };
  test::TempDir dir;
  for (const auto& c : cases) touch(dir / c.name, c.written_day);
  // A directory with a rotated-style name must survive, because only files are removed.
  fs::create_directories(dir / ("app1600000000.log." + day(-100)));
  const fs::path keep = dir / "app1800000000.log";

  // Zero days disables expiry entirely.
  EXPECT_TRUE(log::remove_expired_logs(dir.path(), 0, noon(0), keep).empty()) << "0 keeps all";
  // With 30 days, a rotated file named 31 days back is removed and one named 30 days back stays,
  // whatever its modification time.
  auto removed = log::remove_expired_logs(dir.path(), 30, noon(0), keep);

  std::set<std::string> removed_names;
  for (const auto& f : removed) removed_names.insert(f.filename().string());
  std::set<std::string> expected_removed, expected_left{"app1600000000.log." + day(-100)};
  for (const auto& c : cases) (c.removed ? expected_removed : expected_left).insert(c.name);
  EXPECT_EQ(removed_names, expected_removed);
  EXPECT_EQ(names_in(dir.path()), expected_left);
}

TEST(LogRetentionTest, ExpiresAtStartAndAtEachMidnightRollover) {
  test::TempDir dir;
  const fs::path logs = dir / "logfiles";
  touch(logs / ("app1000.log." + day(-5)), -5);
  touch(logs / "notes.txt", -5);
  test::ManualClock clock(noon(0));
  log::SetupOptions o;
  o.log_dir = logs;
  o.clock = &clock;
  o.console = false;
  // With one day of retention, setup removes the five-day-old rotated file, while notes.txt stays
  // because it does not follow the naming.
  o.retention_days = 1;
  auto file = log::setup(o);
  const std::string name = file.filename().string();
  EXPECT_EQ(names_in(logs), (std::set<std::string>{name, "notes.txt"}));

  LOG_INFO("day zero");
  clock.set(noon(1));
  LOG_INFO("day one");
  EXPECT_EQ(names_in(logs), (std::set<std::string>{name, name + "." + day(0), "notes.txt"}))
      << "yesterday's file is kept with one day of retention";
  clock.set(noon(2));
  LOG_INFO("day two");
  log::reset_to_startup();

  // At the second rollover the day-zero file, now two days old, is removed and only yesterday's
  // rotated file remains.
  EXPECT_EQ(names_in(logs), (std::set<std::string>{name, name + "." + day(1), "notes.txt"}));
  EXPECT_THAT(test::read_file(logs / (name + "." + day(1))), HasSubstr("day one"));
  EXPECT_THAT(test::read_file(file), HasSubstr("day two"));
}

TEST(LogRetentionTest, ConfigurationValue) {
  const std::vector<std::pair<Json, int>> cases = {
      {Json(), 0},    {Json(30), 30},   {Json(0), 0},       {Json(-3), 0},
      {Json("30"), 0}, {Json(2.5), 0}, {Json(true), 0},
  };
  for (const auto& [value, days] : cases) {
    // Only a non-negative whole JSON number is taken. Null, negatives, strings, fractions and
    // booleans give 0, which keeps every file.
    EXPECT_EQ(log::retention_days_from_config(value), days) << value.dump();
  }
}

}  // namespace
}  // namespace vemo
