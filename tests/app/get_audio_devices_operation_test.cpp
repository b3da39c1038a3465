// The page's get_audio_devices operation: a discovery on the program's audio
// system, or a failure back to the page when the program has none.
#include <gtest/gtest.h>

#include "base/app_context.h"
#include "app/channel_registry.h"
#include "app/page_operations.h"
#include "base/event_loop.h"
#include "base/clock.h"
#include "base/config_store.h"
#include "base/page_link.h"
#include "gui/operations.h"
#include "support/fake_audio_system.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

// Builds the context and registry that register_page_operations needs, around a config file in a
// temporary directory; audio_ is a fake audio system the tests fill with devices.
class GetAudioDevicesOperationTest : public ::testing::Test {
 protected:
  GetAudioDevicesOperationTest() : config_(dir_.path() / "config.json") {}

  test::TempDir dir_;
  ConfigStore config_;
  PageLink page_{false, SystemClock::instance()};
  EventLoop loop_{1};
  AppContext ctx_{config_, page_, SystemClock::instance(), loop_, {}};
  ChannelRegistry registry_{ctx_, SourceServices{config_}};
  test::FakeAudioSystem audio_;

  // Registers the page operations with the given audio system, which may be null.
  std::unique_ptr<gui::Operations> operations(AudioSystem* audio) {
    auto ops = std::make_unique<gui::Operations>();
    register_page_operations(*ops, {ctx_, registry_, audio, nullptr});
    return ops;
  }
};

TEST_F(GetAudioDevicesOperationTest, ReturnsInputAndOutputListsOfAFreshDiscovery) {
  // With Pulse off, the lists hold only the added devices, whose ids follow the order they were
  // added: mic 0, speaker 1.
  audio_.set_has_pulse(false);
  audio_.add_device("mic", 1, 0);
  audio_.add_device("speaker", 0, 2);
  auto ops = operations(&audio_);
  Json lists = ops->call("get_audio_devices", Json::array());
  EXPECT_EQ(lists, Json::parse(R"([[{"id": 0, "name": "mic"}], [{"id": 1, "name": "speaker"}]])"));

  // The headset, added after the first call, shows up in both lists of the second call, so each
  // call runs a new discovery instead of returning earlier lists.
  audio_.add_device("headset", 1, 1);
  lists = ops->call("get_audio_devices", Json::array());
  EXPECT_EQ(lists[0].size(), 2u);
  EXPECT_EQ(lists[1].size(), 2u);
}

TEST_F(GetAudioDevicesOperationTest, FailsBackToThePageWithoutAnAudioSystem) {
  // A null audio system makes the call throw gui::OperationError, which is how the failure reaches
  // the page.
  auto ops = operations(nullptr);
  EXPECT_THROW(ops->call("get_audio_devices", Json::array()), gui::OperationError);
}

}  // namespace
}  // namespace vemo
