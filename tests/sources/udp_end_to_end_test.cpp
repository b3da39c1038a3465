// Simplestream and RTP feeds on loopback, through a real Channel, to the TLS
// test audio server.
#include <gtest/gtest.h>

#include <optional>

#include "../channel/channel_fixture.h"
#include "datagrams.h"
#include "sources/source_services.h"
#include "sources/udp_socket_manager.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::ChannelWorld;
using test::ReceivedFrame;

// Text frames are parsed as JSON control messages; binary frames are skipped.
std::vector<Json> control_messages(const std::vector<ReceivedFrame>& frames) {
  std::vector<Json> out;
  for (const auto& f : frames) {
    if (f.text) out.push_back(Json::parse(f.data));
  }
  return out;
}

// Counts the binary frames, the audio packets.
std::size_t packets(const std::vector<ReceivedFrame>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.text ? 0 : 1;
  return n;
}

// Predicate for wait_for_frames: true once the last frame is a text message whose action is
// tx_end.
bool ends_with_tx_end(const std::vector<ReceivedFrame>& frames) {
  return !frames.empty() && frames.back().text &&
         Json::parse(frames.back().data)["action"] == "tx_end";
}

class UdpEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = test::free_udp_port(); }
  // The channel is cleaned up before the manager is shut down. Both are checked first, so a test
  // that failed before start has nothing to clean.
  void TearDown() override {
    if (channel_) channel_->cleanup();
    if (udp_) udp_->shutdown();
  }

  // The world outlives the channel: TearDown cleans the channel up first.
  ChannelWorld& world(Json channels) { return world_.emplace(std::move(channels)); }
  // A VOX channel "tr" carrying talkgroup 100 from the simplestream feed on port_.
  ChannelWorld& trunk_recorder_world() {
    return world(Json{{"tr", {{"mode", "VOX"},
                              {"input_device",
                               {{"name", "trunk-recorder simplestream via UDP"},
                                {"port", port_},
                                {"talkgroups", {100}}}}}}});
  }

  std::shared_ptr<Channel> start(const std::string& id) {
    // The manager runs on the world's loop with the system clock, so the silence timeout here
    // passes in real time.
    udp_.emplace(world_->loop(), SystemClock::instance());
    channel_ = world_->make_channel(id, SourceServices{world_->config(), &*udp_, nullptr});
    // The channel must have connected to the test server before any datagram is sent.
    EXPECT_TRUE(test::wait_until([&] { return channel_->connected(); }));
    return channel_;
  }

  int port_ = 0;
  std::optional<ChannelWorld> world_;
  std::optional<UDPSocketManager> udp_;  // on the world's loop
  std::shared_ptr<Channel> channel_;
  test::LoopbackSender sender_;
};

TEST_F(UdpEndToEndTest, SimplestreamCallBecomesOneTransmission) {
  auto& w = trunk_recorder_world();
  start("tr");
  // 1440 samples are three 480-sample pieces, hence three audio packets.
  auto audio = test::tone(480 * 3);
  sender_.send(port_, test::call_start(100, 1234));
  sender_.send(port_, test::audio_block(100, audio, 8000, 1234));
  // Talkgroup 999 is outside the channel's list, so this block adds no packet.
  sender_.send(port_, test::audio_block(999, audio, 8000, 77));  // another talkgroup
  sender_.send(port_, test::call_end(100));
  ASSERT_TRUE(w.server().wait_for_frames("/tr", ends_with_tx_end));

  auto frames = w.server().frames("/tr");
  auto messages = control_messages(frames);
  ASSERT_EQ(messages.size(), 3u);  // login, tx_start, tx_end
  EXPECT_EQ(messages[1]["action"], "tx_start");
  EXPECT_EQ(messages[1]["sourceName"], "1234");
  EXPECT_EQ(packets(frames), 3u);
}

TEST_F(UdpEndToEndTest, SilenceEndsACallWhoseEndWasLost) {
  auto& w = trunk_recorder_world();
  start("tr");
  // Without a call_end, only the silence timeout on the real clock can end this call. The 1060
  // samples leave as two full pieces and one padded piece, three packets.
  sender_.send(port_, test::call_start(100, 42));
  auto audio = test::tone(480 * 2 + 100);  // the last 100 samples go out padded
  sender_.send(port_, test::audio_block(100, audio, 8000, 42));
  ASSERT_TRUE(w.server().wait_for_frames("/tr", ends_with_tx_end));
  EXPECT_EQ(packets(w.server().frames("/tr")), 3u);
}

TEST_F(UdpEndToEndTest, RtpFeedIsSentInSixtyMillisecondChunksNamedByTalker) {
  // An RTP world: one radio channel named North whose console_port is port_, in scan mode.
  auto& w = world(Json{{"ms", {{"mode", "VOX"},
                                  {"input_device",
                                   {{"name", "Mindshare RTP via UDP"},
                                    {"scan_mode", "scan"},
                                    {"radio_channels",
                                     {{{"name", "North"}, {"console_port", port_}}}}}}}}});
  start("ms");
  // The talker message with a name starts the transmission, and the one with an empty name is
  // followed by tx_end.
  sender_.send(port_, test::mindshare(1, test::talker("1001", "Engine 5")));
  for (int i = 0; i < 3; ++i) sender_.send(port_, test::rtp(test::mulaw_payload(160)));
  sender_.send(port_, test::mindshare(2, test::talker("1001", "")));
  ASSERT_TRUE(w.server().wait_for_frames("/ms", ends_with_tx_end));
  auto frames = w.server().frames("/ms");
  auto messages = control_messages(frames);
  ASSERT_EQ(messages.size(), 3u);
  // The source name is the radio channel's name, then ": ", then the talker's name.
  EXPECT_EQ(messages[1]["sourceName"], "North: Engine 5");
  // The three RTP payloads together make a single audio packet.
  EXPECT_EQ(packets(frames), 1u);
}

}  // namespace
}  // namespace vemo
