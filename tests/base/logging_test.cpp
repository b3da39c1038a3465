/*
 * Tests log::setup and the LOG_ macros. setup opens a file in the given directory, named after the
 * clock's start time, and sets the level. It can also add console output and a connected page as
 * sinks. TearDown calls reset_to_startup, which returns to the pre-setup state in which only
 * warnings and above reach standard error. Also tests mapping configuration level names to spdlog
 * levels, and masked, which renders a configuration with its api_key value hidden.
 */
#include "base/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/manual_clock.h"
#include "base/page_link.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { log::reset_to_startup(); }

  // Each call starts logging afresh with the fixture's clock, in a logfiles folder inside the
  // temporary directory, and returns the new file's path.
  std::filesystem::path setup(spdlog::level::level_enum level, PageLink* page = nullptr,
                              bool console = false) {
    log::SetupOptions o;
    o.log_dir = dir_ / "logfiles";
    o.level = level;
    o.clock = &clock_;
    o.page = page;
    o.console = console;
    return log::setup(o);
  }

  test::TempDir dir_;
  test::ManualClock clock_{1'712'345'678.4};
};

TEST_F(LoggingTest, RecordFormat) {
  auto file = setup(spdlog::level::trace);
  // The expected record ends with the source line of the LOG_WARNING call, which is the line that
  // follows.
  const int line = __LINE__ + 1;
  LOG_WARNING("disk {} low", "space");
  LOG_CRITICAL("gone");
  std::string text = test::read_file(file);
  // A record is the time with milliseconds after a comma, then the level name, message and line
  // number, joined by " - ".
  std::regex record(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - WARNING - disk space low - )" +
                    std::to_string(line) + "\n" +
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - CRITICAL - gone - \d+)" + "\n");
  EXPECT_TRUE(std::regex_match(text, record)) << text;
}

TEST_F(LoggingTest, FileIsNamedAfterTheRoundedStartTime) {
  // The clock's fraction .4 rounds down in the name; moving it to .6 rounds up to the next second.
  EXPECT_EQ(setup(spdlog::level::info).filename(), "app1712345678.log");
  clock_.set(1'712'345'678.6);
  EXPECT_EQ(setup(spdlog::level::info).filename(), "app1712345679.log");
}

TEST_F(LoggingTest, BeforeSetupOnlyWarningAndAboveReachStandardError) {
  log::reset_to_startup();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  LOG_INFO("quiet info");
  LOG_DEBUG("quiet debug");
  LOG_WARNING("loud warning");
  LOG_ERROR("loud error");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(" - WARNING - loud warning - "));
  EXPECT_THAT(err, HasSubstr(" - ERROR - loud error - "));
  EXPECT_THAT(err, Not(HasSubstr("quiet")));
  EXPECT_EQ(out, "");
}

TEST_F(LoggingTest, WarningLevelSuppressesInfoInEverySink) {
  PageLink page(true, clock_);
  std::vector<std::string> sent;
  page.set_transport([&](std::string_view fn, const Json& args) {
    sent.push_back(args.at(0).get<std::string>());
  });
  // The heartbeat marks the page connected before setup, so it can receive records.
  page.heartbeat();
  ::testing::internal::CaptureStdout();
  auto file = setup(log::level_from_config("WARNING"), &page, /*console=*/true);
  LOG_INFO("Re-initializing channel c1 post-cleanup.");
  LOG_WARNING("shown");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string text = test::read_file(file);
  EXPECT_THAT(text, HasSubstr("shown"));
  EXPECT_THAT(text, Not(HasSubstr("Re-initializing")));
  EXPECT_THAT(out, HasSubstr("shown"));
  EXPECT_THAT(out, Not(HasSubstr("Re-initializing")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], HasSubstr(" - WARNING - shown - "));
  // Records sent to the page carry no trailing newline, unlike file records.
  EXPECT_NE(sent[0].back(), '\n');
}

TEST_F(LoggingTest, NothingGoesToAPageThatIsNotConnected) {
  PageLink page(true, clock_);
  int calls = 0;
  page.set_transport([&](std::string_view, const Json&) { ++calls; });
  setup(spdlog::level::info, &page);
  LOG_INFO("before any heartbeat");
  page.heartbeat();
  // Once kHeartbeatInterval has passed, the page counts as disconnected again, so only the record
  // after the fresh heartbeat is sent.
  clock_.advance(kHeartbeatInterval + 1);
  LOG_INFO("after the heartbeat went stale");
  EXPECT_EQ(calls, 0);
  page.heartbeat();
  LOG_INFO("while connected");
  EXPECT_EQ(calls, 1);
}

TEST(LogLevelTest, ConfigurationNamesMapToLevels) {
  using L = spdlog::level::level_enum;
  // Only exact upper-case names match, and NOTSET maps to trace. Lower case, unknown names, null
  // and numbers fall back to info.
  const std::vector<std::pair<Json, L>> cases = {
      {"NOTSET", L::trace},      {"TRACE", L::trace},  {"DEBUG", L::debug},
      {"INFO", L::info},         {"WARNING", L::warn}, {"ERROR", L::err},
      {"CRITICAL", L::critical}, {Json(), L::info},    {"warning", L::info},
      {"VERBOSE", L::info},      {5, L::info}};
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(log::level_from_config(value), level) << value.dump();
  }
}

TEST(LogMaskTest, ApiKeyValueNeverShows) {
  Json config = {{"api_key", "s3cr3t-key"}, {"log_level", "INFO"}};
  std::string text = log::masked(config);
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t-key")));
  // The output is compact JSON with the key's value replaced by eight asterisks; other values pass
  // through unchanged.
  EXPECT_THAT(text, HasSubstr("\"api_key\":\"********\""));
  EXPECT_THAT(text, HasSubstr("\"log_level\":\"INFO\""));
}

}  // namespace
}  // namespace vemo
