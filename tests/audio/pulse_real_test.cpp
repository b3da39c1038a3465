// Against the PulseAudio server of scripts/pulse-test-env; skipped without one.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "sources/source_services.h"
#include "base/clock.h"
#include "base/config_store.h"
#include "base/page_link.h"
#include "audio/audio_devices.h"
#include "audio/portaudio_system.h"
#include "fake_vox_channel.h"
#include "sources/sound_card_input.h"
#include "support/pulse_source_feeder.h"
#include "support/service_check.h"
#include "support/wait.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

// Skips the current test through VEMO_MISSING_SERVICE when no PulseAudio server answers.
#define SKIP_WITHOUT_PULSE()                                                      \
  if (!test::pulse_server_answers())                                             \
  VEMO_MISSING_SERVICE("no PulseAudio server answers; run scripts/pulse-test-env start")

// Returns the first entry with a matching name, or null. The pointer refers into list, so it stays
// valid only while list lives unchanged.
const Json* find_named(const Json& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Json& d) { return d["name"] == name; });
  return it == list.end() ? nullptr : &*it;
}

TEST(RealPulseTest, DiscoveryListsPulseEntriesUnderThePulseDeviceAndSkipsMonitors) {
  SKIP_WITHOUT_PULSE();
  test::TempDir dir;
  ConfigStore config(dir.path() / "config.json");
  PortAudioSystem audio;
  // Uses the real PortAudio system; the pulse default and the named test source must share one id,
  // and the test sink's monitor must be absent.
  auto lists = AudioDevices(audio, config).setup_audio_devices();

  const Json* def = find_named(lists.inputs, "pulse - default");
  ASSERT_NE(def, nullptr) << lists.inputs.dump();
  EXPECT_TRUE((*def)["pulse_source_name"].is_null());
  const Json* src = find_named(lists.inputs, std::string("pulse - ") + test::kTestSourceName);
  ASSERT_NE(src, nullptr) << lists.inputs.dump();
  EXPECT_EQ((*src)["id"], (*def)["id"]);
  EXPECT_EQ((*src)["pulse_source_name"], test::kTestSourceName);
  EXPECT_EQ(find_named(lists.inputs, std::string("pulse - ") + test::kTestSinkName + ".monitor"),
            nullptr);
  const Json* sink = find_named(lists.outputs, std::string("pulse - ") + test::kTestSinkName);
  ASSERT_NE(sink, nullptr) << lists.outputs.dump();
  EXPECT_EQ((*sink)["pulse_sink_name"], test::kTestSinkName);
}

// A parameter of true captures through "pulse - default", false through the named pipe source.
class RealCaptureTest : public ::testing::TestWithParam<bool> {};

// With the source named, and as "pulse - default" (the server's default source,
// which the test server sets to its pipe source).
TEST_P(RealCaptureTest, CaptureFromThePipeSourceMeasuresTheFedLevel) {
  SKIP_WITHOUT_PULSE();
  const bool by_default = GetParam();
  // The default case holds only when the server's default source is the test source; otherwise the
  // test is skipped.
  if (by_default && test::default_source() != test::kTestSourceName) {
    VEMO_MISSING_SERVICE("the server's default source is not " << test::kTestSourceName);
  }
  std::unique_ptr<test::PulseSourceFeeder> feeder;
  // A feeder that cannot be built counts as a missing service, not as a failure.
  try {
    feeder = std::make_unique<test::PulseSourceFeeder>();
  } catch (const std::exception& e) {
    VEMO_MISSING_SERVICE(e.what());
  }
  Json device = by_default ? Json{{"name", "pulse - default"}, {"pulse_source_name", nullptr}}
                           : test::pipe_source_device();
  test::TempDir dir;
  ConfigStore config(dir.path() / "config.json");
  config.replace({{"channels",
                   {{"ch1",
                     {{"mode", "VOX"},
                      {"audio_threshold", 50},
                      {"vox_silence_time", 1},
                      {"input_device", device}}}}}});
  PortAudioSystem audio;
  PageLink page(false, SystemClock::instance());
  SourceServices services{config, nullptr, &audio};
  test::FakeVoxChannel ch(config, "ch1");
  SoundCardInput input(ch, services);
  // Building SoundCardInput resolves the configured device and stores its id in the channel
  // record.
  EXPECT_TRUE(config.channel_value("ch1", "input_device").contains("id"));

  // The tone plays from now on whether or not capture has started, so it lasts
  // as long as the wait: a slow stream start must not miss it. What is still
  // queued once it is heard is dropped with the feeder.
  feeder->feed_silence(0.3);
  feeder->feed_tone(30.0, 16384);
  std::jthread capture([&](std::stop_token s) { input.capture_loop(s); });
  bool heard = test::wait_until(
      [&] {
        // Each poll drains every queued item and accepts the first chunk with the expected size
        // and a level within 0.5 of the expected value.
        while (auto item = input.audio_queue().pop_for(std::chrono::milliseconds(0))) {
          if (item->samples.size() == 960 && std::abs(item->level - 89.97) < 0.5) return true;
        }
        return false;
      },
      std::chrono::seconds(30));
  // Assigning an empty jthread requests stop and joins the capture thread, so the loop has
  // finished before the input is closed.
  ch.set_connected(false);
  capture = {};
  input.close();
  EXPECT_TRUE(heard);
}

INSTANTIATE_TEST_SUITE_P(Devices, RealCaptureTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Default" : "Named"; });

}  // namespace
}  // namespace vemo
