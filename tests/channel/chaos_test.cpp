// A real channel (TLS WebSocket, receive switch on) against each fault of the
// chaos server, injected in the middle of a transmission: the channel comes
// back (reconnects when the fault ends the connection, stays when it does
// not), starts the open transmission again on the new connection and ends it
// there, never puts a packet outside a tx_start/tx_end pair, and leaves no
// thread or descriptor behind, on either side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "channel/channel.h"
#include "channel_fixture.h"
#include "support/chaos.h"
#include "support/fake_audio_system.h"
#include "support/process_counts.h"
#include "support/quick_connection.h"
#include "support/wait.h"
#include "support/wire_audit.h"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using test::ChannelWorld;
using test::Fault;
using test::wait_until;

std::vector<std::int16_t> tone() {
  std::vector<std::int16_t> out(960);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>((i % 40) * 400 - 8000);
  return out;
}

std::string action_of(const test::ReceivedFrame& f) {
  if (!f.text) return "packet";
  return Json::parse(f.data).value("action", "");
}

std::vector<std::string> actions_of(const std::vector<test::ReceivedFrame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(action_of(f));
  return out;
}

class ChannelChaosTest : public ::testing::TestWithParam<Fault> {
 protected:
  ChannelChaosTest() : world_(test::one_channel({{"output_device", {{"name", "speaker"}}}})) {
    world_.ctx().enable_rx = true;
    world_.ctx().reconnect_delay = 50ms;
    audio_.set_has_pulse(false);
    audio_.add_device("speaker", 0, 2);
  }

  std::shared_ptr<Channel> make() {
    return Channel::create("chan1", world_.ctx(), test::idle_input_factory(),
                           test::quick_connection_factory(), ReceiveServices{&audio_, nullptr});
  }

  // The newest WebSocket connection, once the channel is connected on it and
  // its login has arrived.
  std::optional<int> connected_on_new(const std::shared_ptr<Channel>& ch, std::size_t after) {
    std::optional<int> id;
    bool ok = wait_until(
        [&] {
          auto conns = world_.server().connections();
          if (conns.size() <= after || !ch->connected()) return false;
          if (world_.server().frames_of(conns.back().id).empty()) return false;
          id = conns.back().id;
          return true;
        },
        20s);
    return ok ? id : std::nullopt;
  }

  test::FakeAudioSystem audio_;
  ChannelWorld world_;
};

TEST_P(ChannelChaosTest, ChannelRecoversAndKeepsEveryPacketInsideATransmission) {
  const Fault fault = GetParam();
  auto& server = world_.server();
  {
    // The first connection brings up what lives as long as the loop (the
    // resolver's thread): counted before the channel under test.
    auto warm = make();
    ASSERT_TRUE(connected_on_new(warm, 0));
    warm->cleanup();
  }
  ASSERT_TRUE(wait_until([&] { return !server.connections().back().open; }));
  const std::size_t threads_before = test::thread_count();
  const std::size_t fds_before = test::fd_count();
  const std::size_t first = server.connections().size();

  auto channel = make();
  auto opened = connected_on_new(channel, first);
  ASSERT_TRUE(opened);
  const int id = *opened;
  channel->start_transmission("Unit 5");
  for (int i = 0; i < 3; ++i) channel->send_audio_packet(tone(), channel->now());
  ASSERT_TRUE(wait_until([&] { return server.frames_of(id).size() >= 5; }));

  test::ChaosTiming timing;
  timing.half_open_release = 1500ms;
  test::inject(server, id, fault, timing);

  int last = id;
  if (test::ends_connection(fault)) {
    auto next = connected_on_new(channel, static_cast<std::size_t>(id) + 1);
    ASSERT_TRUE(next) << "no reconnection after " << test::fault_name(fault);
    last = *next;
  }
  channel->send_audio_packet(tone(), channel->now());
  channel->stop_transmission();
  ASSERT_TRUE(wait_until([&] {
    auto frames = server.frames_of(last);
    return !frames.empty() && action_of(frames.back()) == "tx_end";
  }, 20s));

  if (test::ends_connection(fault)) {
    // The open transmission started again before its next packet, and ended.
    EXPECT_EQ(actions_of(server.frames_of(last)),
              (std::vector<std::string>{"login", "tx_start", "packet", "tx_end"}));
    if (fault == Fault::stall_handshake) {
      EXPECT_EQ(server.stalled_handshakes(), 1u);
    }
  } else {
    EXPECT_EQ(actions_of(server.frames_of(id)),
              (std::vector<std::string>{"login", "tx_start", "packet", "packet", "packet",
                                        "packet", "tx_end"}));
    // Still the same connection a pong deadline later.
    EXPECT_FALSE(wait_until([&] { return server.connections().size() > first + 1; }, 1500ms));
    EXPECT_TRUE(channel->connected());
    // Nothing the server sent made a player.
    EXPECT_TRUE(channel->state_record()["audio_players"].empty());
  }

  test::WireAudit audit;
  for (std::size_t c = first; c < server.connections().size(); ++c) {
    audit.add_connection(server.frames_of(static_cast<int>(c)));
  }
  EXPECT_TRUE(audit.clean());
  EXPECT_EQ(audit.ends + audit.open_at_end, audit.starts);
  EXPECT_LE(audit.open_at_end, test::ends_connection(fault) ? 1u : 0u);

  channel->cleanup();
  channel.reset();
  // The server's side of a cut connection goes too (a half-open one when
  // its release comes, a stalled handshake when the client gives up).
  EXPECT_TRUE(wait_until([&] {
    return test::thread_count() <= threads_before && test::fd_count() <= fds_before &&
           server.stalls_open() == 0;
  }, 10s)) << "threads " << test::thread_count() << " (before " << threads_before << "), fds "
           << test::fd_count() << " (before " << fds_before << ")";
}

INSTANTIATE_TEST_SUITE_P(EachFault, ChannelChaosTest, ::testing::ValuesIn(test::kAllFaults),
                         [](const auto& info) {
                           std::string name = test::fault_name(info.param);
                           for (auto& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace vemo
