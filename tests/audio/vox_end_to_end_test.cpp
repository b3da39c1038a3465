// Sound-card channels from the PulseAudio pipe source to the wire: real
// PortAudio capture, the channel's VOX/PTT loops, TLS to the loopback audio
// server, and the page's operations. Needs scripts/pulse-test-env; skipped
// without a server that answers. The feeder writes in real time, so every
// wait below is for an event with a generous deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_context.h"
#include "app/channel_registry.h"
#include "app/page_operations.h"
#include "base/clock.h"
#include "base/config_store.h"
#include "base/page_link.h"
#include "audio/portaudio_system.h"
#include "channel/channel.h"
#include "channel/channel_fixture.h"
#include "gui/operations.h"
#include "sources/pty_scanner.h"
#include "support/pulse_source_feeder.h"
#include "support/service_check.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using test::ReceivedFrame;

constexpr int kBurstAmplitude = 12000;  // UI level about 85
constexpr double kBurstSeconds = 0.6;
constexpr double kGapSeconds = 1.5;  // well over vox_silence_time
constexpr auto kDeadline = std::chrono::milliseconds(30'000);

Json vox_record(Json device, int threshold = 40) {
  return {{"mode", "VOX"},
          {"audio_threshold", threshold},
          {"vox_silence_time", 0.6},
          {"input_device", std::move(device)}};
}

std::uint16_t packet_id(const std::string& d) {
  return static_cast<std::uint16_t>((std::uint8_t(d[12]) << 8) | std::uint8_t(d[13]));
}

// The frames of one channel read as transmissions: packet ids per
// transmission, and anything that arrived outside one.
struct Timeline {
  struct Transmission {
    std::vector<int> ids;
    bool ended = false;
  };
  std::vector<Transmission> tx;
  int stray_packets = 0;  // audio with no open transmission
  int stray_ends = 0;     // tx_end with none open
  int nested_starts = 0;  // tx_start while one is open

  int ended() const {
    int n = 0;
    for (const auto& t : tx) n += t.ended ? 1 : 0;
    return n;
  }
};

Timeline timeline(const std::vector<ReceivedFrame>& frames) {
  Timeline out;
  auto open = [&] { return !out.tx.empty() && !out.tx.back().ended; };
  for (const auto& f : frames) {
    if (!f.text) {
      if (open()) {
        out.tx.back().ids.push_back(f.data.size() > 13 ? packet_id(f.data) : -1);
      } else {
        ++out.stray_packets;
      }
      continue;
    }
    Json msg = Json::parse(f.data, nullptr, false);
    if (!msg.is_object()) continue;
    if (msg["action"] == "tx_start") {
      if (open()) ++out.nested_starts;
      out.tx.push_back({});
    } else if (msg["action"] == "tx_end") {
      if (open()) {
        out.tx.back().ended = true;
      } else {
        ++out.stray_ends;
      }
    }
  }
  return out;
}

void expect_clean(const Timeline& t) {
  EXPECT_EQ(t.stray_packets, 0);
  EXPECT_EQ(t.stray_ends, 0);
  EXPECT_EQ(t.nested_starts, 0);
  for (const auto& tx : t.tx) {
    ASSERT_FALSE(tx.ids.empty());
    for (std::size_t i = 0; i < tx.ids.size(); ++i) EXPECT_EQ(tx.ids[i], static_cast<int>(i));
  }
}

// Level reports the channel made to the page.
class PageLevels {
 public:
  void install(PageLink& page) {
    page.set_transport([this](std::string_view function, const Json& args) {
      if (function != "updateAudioLevel") return;
      std::lock_guard l(mutex_);
      levels_.push_back(args.at(2).get<int>());
    });
  }
  std::vector<int> levels() const {
    std::lock_guard l(mutex_);
    return levels_;
  }

 private:
  mutable std::mutex mutex_;  // guards levels_
  std::vector<int> levels_;
};

// The program's pieces around real sound-card channels: server, configuration,
// a page that records level reports, the registry and the GUI operations.
class VoxEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::pulse_server_answers()) {
      VEMO_MISSING_SERVICE("no PulseAudio server answers; run scripts/pulse-test-env start");
    }
    try {
      feeder_ = std::make_unique<test::PulseSourceFeeder>();
    } catch (const std::exception& e) {
      VEMO_MISSING_SERVICE(e.what());
    }
    audio_ = std::make_unique<PortAudioSystem>();
  }

  void TearDown() override {
    if (registry_) registry_->cleanup_all();
    ops_.reset();
    registry_.reset();
    ctx_.reset();
    world_.reset();
    feeder_.reset();
  }

  // Builds every configured channel through the registry, as the program does.
  void start(Json channels) {
    Json authorized = Json::array();
    for (auto it = channels.begin(); it != channels.end(); ++it) {
      authorized.push_back({{"id", it.key()}, {"name", it.key()}});
    }
    world_ = std::make_unique<test::ChannelWorld>(std::move(channels));
    ctx_ = std::make_unique<AppContext>(AppContext{world_->config(), page_,
                                                   SystemClock::instance(), world_->loop(),
                                                   world_->ctx().endpoints});
    levels_.install(page_);
    page_.heartbeat();
    registry_ = std::make_unique<ChannelRegistry>(
        *ctx_, SourceServices{world_->config(), nullptr, audio_.get(), &page_},
        [authorized](const std::string&) { return std::optional<Json>(authorized); });
    ops_ = std::make_unique<gui::Operations>();
    register_page_operations(*ops_, {*ctx_, *registry_, audio_.get(), nullptr});
    registry_->refresh_channels();
  }

  std::shared_ptr<Channel> connected_channel(const std::string& id) {
    auto channel = registry_->find(id);
    if (!channel) return nullptr;
    if (!test::wait_until([&] { return channel->connected(); }, kDeadline)) return nullptr;
    return channel;
  }

  // A channel counts as connected before its capture stream runs, and audio
  // fed before that is lost. A VOX channel reports the level of the first chunk
  // it captures (the feeder writes silence while idle), so a report shows that
  // capture is under way.
  bool wait_capturing() {
    return test::wait_until([&] { return !levels_.levels().empty(); }, kDeadline);
  }

  void feed_bursts(int count) {
    for (int i = 0; i < count; ++i) {
      feeder_->feed_tone(kBurstSeconds, kBurstAmplitude);
      feeder_->feed_silence(kGapSeconds);
    }
  }

  bool wait_ended(const std::string& path, int count) {
    return server().wait_for_frames(
        path, [count](const auto& f) { return timeline(f).ended() >= count; }, kDeadline);
  }

  // True once the page saw a loud level report followed by a silent one: the
  // burst has passed capture and the transmit loop has taken it.
  bool wait_burst_heard(std::size_t from) {
    return test::wait_until(
        [&] {
          auto l = levels_.levels();
          bool loud = false;
          for (std::size_t i = from; i < l.size(); ++i) {
            if (l[i] > 70) loud = true;
            if (loud && l[i] < 5) return true;
          }
          return false;
        },
        kDeadline);
  }

  test::TestAudioServer& server() { return world_->server(); }

  std::unique_ptr<test::PulseSourceFeeder> feeder_;
  std::unique_ptr<PortAudioSystem> audio_;
  PageLink page_{true, SystemClock::instance()};
  PageLevels levels_;
  std::unique_ptr<test::ChannelWorld> world_;
  std::unique_ptr<AppContext> ctx_;
  std::unique_ptr<ChannelRegistry> registry_;
  std::unique_ptr<gui::Operations> ops_;
};

TEST_F(VoxEndToEndTest, EachBurstIsOneTransmissionWithPacketsCountedFromZero) {
  start({{"vox1", vox_record(test::pipe_source_device())}});
  auto channel = connected_channel("vox1");
  ASSERT_NE(channel, nullptr);
  // The name resolved to the PulseAudio device and the record was written back.
  EXPECT_TRUE(world_->config().channel_value("vox1", "input_device").contains("id"));

  ASSERT_TRUE(wait_capturing());
  feed_bursts(3);
  ASSERT_TRUE(wait_ended("/vox1", 3)) << timeline(server().frames("/vox1")).tx.size();
  ASSERT_TRUE(test::wait_until([&] { return feeder_->idle(); }, kDeadline));
  // The trailing silence starts nothing more.
  EXPECT_FALSE(server().wait_for_frames(
      "/vox1", [](const auto& f) { return timeline(f).tx.size() > 3; }, 1500ms));

  Timeline t = timeline(server().frames("/vox1"));
  ASSERT_EQ(t.tx.size(), 3u);
  expect_clean(t);
  for (const auto& tx : t.tx) {
    // 0.6 s of tone is about ten chunks, plus the hang of ten quiet counts.
    EXPECT_GE(tx.ids.size(), 8u);
    EXPECT_LE(tx.ids.size(), 30u);
  }
}

TEST_F(VoxEndToEndTest, ThresholdFromThePageTakesEffectWithoutARestart) {
  start({{"vox1", vox_record(test::pipe_source_device())}});
  auto channel = connected_channel("vox1");
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(wait_capturing());

  ops_->call("update_audio_threshold", Json::array({"vox1", 95.7}));
  EXPECT_EQ(world_->config().channel_value("vox1", "audio_threshold"), 95);
  page_.heartbeat();
  std::size_t mark = levels_.levels().size();
  feed_bursts(1);
  ASSERT_TRUE(wait_burst_heard(mark));
  ASSERT_TRUE(test::wait_until([&] { return feeder_->idle(); }, kDeadline));
  EXPECT_TRUE(timeline(server().frames("/vox1")).tx.empty());

  ops_->call("update_audio_threshold", Json::array({"vox1", "40"}));
  EXPECT_EQ(world_->config().channel_value("vox1", "audio_threshold"), 40);
  feed_bursts(1);
  ASSERT_TRUE(wait_ended("/vox1", 1));
  Timeline t = timeline(server().frames("/vox1"));
  EXPECT_EQ(t.tx.size(), 1u);
  expect_clean(t);
  // The same channel and connection carried both bursts.
  EXPECT_EQ(registry_->find("vox1"), channel);
  EXPECT_EQ(server().connections().size(), 1u);
}

TEST_F(VoxEndToEndTest, PushToTalkSendsWhileHeldAndEndsOnRelease) {
  Json record = vox_record(test::pipe_source_device());
  record["mode"] = "PTT";
  start({{"ptt1", record}});
  auto channel = connected_channel("ptt1");
  ASSERT_NE(channel, nullptr);
  // Loud input while not held sends nothing.
  feeder_->feed_tone(1.0, kBurstAmplitude);
  ASSERT_TRUE(test::wait_until([&] { return feeder_->idle(); }, kDeadline));

  feeder_->feed_tone(30.0, kBurstAmplitude);
  ops_->call("ptt_pressed", Json::array({"ptt1"}));
  EXPECT_TRUE(channel->server_ptt_status());
  ASSERT_TRUE(server().wait_for_frames(
      "/ptt1",
      [](const auto& f) {
        Timeline t = timeline(f);
        return !t.tx.empty() && t.tx.back().ids.size() >= 5;
      },
      kDeadline));
  ops_->call("ptt_released", Json::array({"ptt1"}));
  EXPECT_FALSE(channel->server_ptt_status());
  ASSERT_TRUE(wait_ended("/ptt1", 1));
  std::size_t at_release = server().frames("/ptt1").size();
  // Capture goes on (the tone still plays), but nothing follows the tx_end.
  EXPECT_FALSE(server().wait_for_frames("/ptt1", at_release + 1, 1500ms));

  Timeline t = timeline(server().frames("/ptt1"));
  ASSERT_EQ(t.tx.size(), 1u);
  expect_clean(t);
}

TEST_F(VoxEndToEndTest, UnlistedDeviceNameOpensTheDefaultInputAndKeepsTheRecord) {
  Json device = {{"name", "no such capture device"}, {"id", 4242}};
  start({{"lost", vox_record(device)}});
  auto channel = connected_channel("lost");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(world_->config().channel_value("lost", "input_device"), device);
  // The channel runs on PortAudio's default input, which reaches the pipe
  // source when that is the server's default source.
  if (test::default_source() == test::kTestSourceName) {
    ASSERT_TRUE(wait_capturing());
    page_.heartbeat();
    std::size_t mark = levels_.levels().size();
    feed_bursts(1);
    EXPECT_TRUE(wait_burst_heard(mark));
    EXPECT_TRUE(wait_ended("/lost", 1));
    expect_clean(timeline(server().frames("/lost")));
  }
  EXPECT_TRUE(channel->connected());
  EXPECT_EQ(world_->config().channel_value("lost", "input_device"), device);
}

// A scanner on a pseudo-terminal gates a real sound-card channel: muted, the
// audio goes nowhere; one unmuted period is one transmission named from the
// scanner's status.
TEST_F(VoxEndToEndTest, ScannerStatusGatesAndNamesTheTransmission) {
  test::PtyScanner scanner;
  scanner.set_document(test::scanner_document("Mute"));
  Json record = vox_record(test::pipe_source_device());
  record["mode"] = "Uniden";
  record["radio_data_connection"] = {
      {"type", "Uniden"},
      {"params",
       {{"port", scanner.path()}, {"send_department_name", true}, {"send_channel_name", true}}}};
  start({{"scan1", record}});
  auto channel = connected_channel("scan1");
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(scanner.wait_for("PSI,100", 1, kDeadline));

  feeder_->feed_tone(1.0, kBurstAmplitude);
  ASSERT_TRUE(scanner.wait_for_pushes(scanner.pushes() + 5, kDeadline));
  EXPECT_TRUE(timeline(server().frames("/scan1")).tx.empty());

  scanner.set_document(test::scanner_document(
      "Unmute", "<Department Name=\"Fire\" />\r<TGID Name=\"Dispatch\" TGID=\"100\" />\r"));
  feeder_->feed_tone(2.0, kBurstAmplitude);
  ASSERT_TRUE(server().wait_for_frames(
      "/scan1", [](const auto& f) { return !timeline(f).tx.empty(); }, kDeadline));
  scanner.set_document(test::scanner_document("Mute"));
  ASSERT_TRUE(wait_ended("/scan1", 1));
  ASSERT_TRUE(test::wait_until([&] { return feeder_->idle(); }, kDeadline));

  Timeline t = timeline(server().frames("/scan1"));
  ASSERT_EQ(t.tx.size(), 1u);
  expect_clean(t);
  std::string name;
  for (const auto& f : server().frames("/scan1")) {
    if (f.text && Json::parse(f.data)["action"] == "tx_start") name = Json::parse(f.data)["sourceName"];
  }
  EXPECT_EQ(name, "Fire Dispatch ");
  registry_->cleanup_all();
  // The scanner was released.
  EXPECT_TRUE(scanner.wait_for("PSI,0", 1, kDeadline));
}

}  // namespace
}  // namespace vemo
