/*
 * Tests ChannelRegistry against a ChannelWorld whose config defines chan1 and chan2 and whose test
 * server answers the channel-list request. refresh_channels queries the API with the configured
 * key and starts only channels that are both configured and listed. A refused answer stops them
 * all, and an empty key skips the request. update_config merges keys into the saved file and
 * recreates the channels, and TearDown calls cleanup_all so no channel outlives the fixture.
 */
#include "app/channel_registry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "channel/channel_fixture.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::ChannelWorld;

Json two_channels() {
  return Json{{"chan1", {{"mode", "PTT"}, {"input_device", {{"name", "x"}}}}},
              {"chan2", {{"mode", "PTT"}, {"input_device", {{"name", "x"}}}}}};
}

class RegistryTest : public ::testing::Test {
 protected:
  ChannelWorld world{two_channels()};
  // The factory gives every channel test::idle_input_factory as its input.
  ChannelRegistry registry{world.ctx(), SourceServices{world.config()}, nullptr,
                           [](const std::string& id, AppContext& ctx) {
                             return Channel::create(id, ctx, test::idle_input_factory());
                           }};
  void TearDown() override { registry.cleanup_all(); }
};

TEST_F(RegistryTest, StartsOnlyConfiguredChannelsThatTheApiLists) {
  world.server().set_channels_answer(
      200, R"([{"id": "chan1", "name": "North", "description": "Fire"}, {"id": "other"}])");
  registry.refresh_channels();
  // "other" is listed but not configured, so it is authorized yet never started.
  EXPECT_EQ(registry.ids(), std::vector<std::string>{"chan1"});
  EXPECT_TRUE(registry.authorized_channels().contains("other"));
  EXPECT_EQ(registry.find("chan1")->name(), "North");
  EXPECT_EQ(registry.find("chan1")->state_record()["description"], "Fire");
  auto requests = world.server().http_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].api_key, "secret-key");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The started channel connects and logs in.
  EXPECT_TRUE(world.server().wait_for_frames("/chan1", 1));
}

TEST_F(RegistryTest, RefusedAnswerStopsEveryChannel) {
  world.server().set_channels_answer(200, R"([{"id": "chan1"}, {"id": "chan2"}])");
  registry.refresh_channels();
  ASSERT_EQ(registry.ids().size(), 2u);
  auto old = registry.find("chan1");
  // A 401 after a successful refresh clears both the started channels and the authorized set, and
  // the channel started earlier ends up disconnected.
  world.server().set_channels_answer(401, R"({"error": "unauthorized"})");
  registry.refresh_channels();
  EXPECT_TRUE(registry.ids().empty());
  EXPECT_TRUE(registry.authorized_channels().empty());
  EXPECT_FALSE(old->connected());
}

TEST_F(RegistryTest, NoApiKeyStartsNothingAndAsksNothing) {
  // An empty api_key counts as no key, so no HTTP request is made.
  world.config().write([](Json& doc) { doc["api_key"] = ""; });
  registry.refresh_channels();
  EXPECT_TRUE(registry.ids().empty());
  EXPECT_TRUE(world.server().http_requests().empty());
}

TEST_F(RegistryTest, UpdateConfigKeepsOtherKeysSavesAndRestarts) {
  world.server().set_channels_answer(200, R"([{"id": "chan1"}])");
  registry.refresh_channels();
  auto before = registry.find("chan1");
  ASSERT_TRUE(before);
  EXPECT_TRUE(registry.update_config(Json{{"log_level", "DEBUG"}}));
  auto after = registry.find("chan1");
  ASSERT_TRUE(after);
  // The pointers differ because the update replaced the channel instead of keeping the old object.
  EXPECT_NE(before, after);
  std::ifstream in(world.config().file());
  Json saved = Json::parse(in);
  EXPECT_EQ(saved["log_level"], "DEBUG");
  // api_key and chan2 survive next to the new log_level, showing that the update merges keys
  // rather than replacing the document.
  EXPECT_EQ(saved["api_key"], "secret-key");
  EXPECT_TRUE(saved["channels"].contains("chan2"));
}

TEST_F(RegistryTest, UpdateConfigRefusesANonObject) {
  // An array is not an object, so update_config returns false.
  EXPECT_FALSE(registry.update_config(Json::array({1, 2})));
}

}  // namespace
}  // namespace vemo
