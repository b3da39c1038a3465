/*
 * Tests load_config, which reads the config store, sets up logging from SetupOptions and the
 * configured level, and calls the refresh callback only when an API key is present. The fixture
 * points the log files at a temporary directory with a manual clock, reads every log file back,
 * and resets logging after each test. The tests check that the key is masked in every output, that
 * a missing key is logged, that the configured level applies, and that a malformed file throws
 * before any log directory exists.
 */
#include "app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/manual_clock.h"
#include "base/config_store.h"
#include "base/page_link.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive key text, so a substring search finds any leak into an output.
constexpr const char* kSecret = "SECRET-api-key-7f3a";

class LoadConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { log::reset_to_startup(); }

  // Options with an optional page link and console output, so a test can check those outputs as
  // well as the files.
  log::SetupOptions logging(PageLink* page = nullptr, bool console = false) {
    log::SetupOptions o;
    o.log_dir = dir_ / "logfiles";
    o.clock = &clock_;
    o.page = page;
    o.console = console;
    return o;
  }
  std::string log_text() {
    std::string all;
    // Joins every file in the log directory, since these tests do not name the log file.
    for (auto& e : std::filesystem::directory_iterator(dir_ / "logfiles")) {
      all += test::read_file(e.path());
    }
    return all;
  }

  test::TempDir dir_;
  test::ManualClock clock_;
};

TEST_F(LoadConfigTest, ApiKeyStartsChannelsAndNeverReachesASink) {
  test::write_file(dir_ / "config.json", std::string(R"({"api_key": ")") + kSecret +
                                             R"(", "log_level": "DEBUG", "channels": {}})");
  ConfigStore config(dir_ / "config.json");
  PageLink page(true, clock_);
  std::vector<std::string> sent;
  // The transport collects each message the page link sends, so the loop below can search them for
  // the key.
  page.set_transport([&](std::string_view, const Json& args) { sent.push_back(args.dump()); });
  page.heartbeat();
  int refreshes = 0;

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  load_config(config, logging(&page, true), [&] { ++refreshes; });
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(refreshes, 1);
  std::string file = log_text();
  // The configuration is logged with the key replaced by asterisks.
  EXPECT_THAT(file, HasSubstr(R"("api_key":"********")"));
  EXPECT_THAT(file, Not(HasSubstr("No API key found")));
  ASSERT_FALSE(sent.empty());
  for (const std::string& sink_text : {file, out, err}) {
    EXPECT_THAT(sink_text, Not(HasSubstr(kSecret)));
  }
  for (const auto& s : sent) EXPECT_THAT(s, Not(HasSubstr(kSecret)));
  // Masking affects output only; the store still returns the real key.
  EXPECT_EQ(config.api_key(), kSecret);
}

TEST_F(LoadConfigTest, NoApiKeyIsLoggedAndStartsNothing) {
  // A missing key and an empty key both count as no key.
  for (const char* text : {R"({"channels": {}})", R"({"api_key": "", "channels": {}})"}) {
    test::write_file(dir_ / "config.json", text);
    ConfigStore config(dir_ / "config.json");
    int refreshes = 0;
    load_config(config, logging(), [&] { ++refreshes; });
    EXPECT_EQ(refreshes, 0) << text;
    EXPECT_THAT(log_text(), HasSubstr(" - No API key found - ")) << text;
    log::reset_to_startup();
  }
}

TEST_F(LoadConfigTest, ConfiguredLevelAppliesToTheLog) {
  test::write_file(dir_ / "config.json", R"({"log_level": "ERROR"})");
  ConfigStore config(dir_ / "config.json");
  load_config(config, logging(), [] {});
  LOG_WARNING("a warning");
  LOG_ERROR("an error");
  std::string file = log_text();
  // At ERROR level even the configuration dump is filtered out, so it is logged below that level.
  EXPECT_THAT(file, Not(HasSubstr("Configuration:")));
  EXPECT_THAT(file, Not(HasSubstr("a warning")));
  EXPECT_THAT(file, HasSubstr("an error"));
}

TEST_F(LoadConfigTest, MalformedFileStopsBeforeLoggingIsSetUp) {
  test::write_file(dir_ / "config.json", "{\"api_key\": ");
  ConfigStore config(dir_ / "config.json");
  // The callback fails the test if it is reached; the throw must come before logging creates its
  // directory.
  EXPECT_THROW(load_config(config, logging(), [] { FAIL(); }), ConfigError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logfiles"));
}

}  // namespace
}  // namespace vemo
