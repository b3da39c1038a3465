/*
 * Checks that RecentLog keeps only the newest records, up to its capacity, in the file's line
 * format but without the trailing newline. Records below the configured level never reach it, and
 * it stops receiving records once destroyed.
 */
#include "app/recent_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/logging.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(RecentLogTest, KeepsTheLastRecordsAsTheLogFileHasThem) {
  test::TempDir dir;
  test::ManualClock clock;
  log::SetupOptions options;
  options.log_dir = dir / "logfiles";
  options.clock = &clock;
  options.console = false;
  options.level = spdlog::level::info;
  log::setup(options);
  {
    // Capacity 3: of the five INFO records and the warning, only record 4, record 5 and the
    // warning remain; the DEBUG record is below the info level and never arrives.
    RecentLog recent(3);
    recent.attach();
    LOG_DEBUG("below the level");
    for (int i = 1; i <= 5; ++i) LOG_INFO("record {}", i);
    LOG_WARNING("No API key found");

    Json lines = recent.lines();
    ASSERT_EQ(lines.size(), 3u) << lines.dump();
    EXPECT_THAT(lines[0].get<std::string>(), HasSubstr(" - INFO - record 4 - "));
    EXPECT_THAT(lines[1].get<std::string>(), HasSubstr(" - INFO - record 5 - "));
    EXPECT_THAT(lines[2].get<std::string>(), HasSubstr(" - WARNING - No API key found - "));
    EXPECT_THAT(lines[2].get<std::string>(), ::testing::Not(EndsWith("\n")));
  }
  // Detached with its owner: later records go nowhere near it.
  LOG_INFO("after");
  log::reset_to_startup();
}

}  // namespace
}  // namespace vemo
