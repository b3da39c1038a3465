#include "sources/udp_socket_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "datagrams.h"
#include "fake_channel.h"
#include "sources/udp_socket.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::FakeChannel;
using test::wait_until;
using namespace std::chrono_literals;

class UDPSocketManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeChannel> channel(const std::string& id, Json device = Json::object()) {
    return std::make_shared<FakeChannel>(id, std::move(device));
  }
  UDPSocketManager udp;
  test::LoopbackSender sender;
};

TEST_F(UDPSocketManagerTest, SharedPortReachesEveryListenerInRegistrationOrder) {
  const int port = test::free_udp_port();
  auto a = channel("a"), b = channel("b");
  std::mutex m;
  std::vector<std::string> order;
  auto record = [&](FakeChannel& ch, std::span<const std::uint8_t>) {
    std::lock_guard l(m);
    order.push_back(ch.channel_id());
  };
  a->set_datagram_hook(record);
  b->set_datagram_hook(record);
  udp.add_listener(port, "trunk_recorder", a);
  udp.add_listener(port, "trunk_recorder", b);
  const auto before = *udp.last_packet_time("b");

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(b->wait_for_datagrams(3));
  {
    std::lock_guard l(m);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
  }
  EXPECT_GT(*udp.last_packet_time("b"), before);
}

TEST_F(UDPSocketManagerTest, LastRemovalClosesThePortAndFreesItAtOnce) {
  const int port = test::free_udp_port();
  auto a = channel("a"), b = channel("b");
  udp.add_listener(port, "trunk_recorder", a);
  udp.add_listener(port, "trunk_recorder", b);

  udp.remove_listener(port, a.get());
  EXPECT_TRUE(udp.is_open(port));
  EXPECT_FALSE(udp.last_packet_time("a"));
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(b->wait_for_datagrams(1));
  EXPECT_EQ(a->datagrams(), 0);

  udp.remove_listener(port, b.get());
  EXPECT_FALSE(udp.is_open(port));
  // The receive thread has been joined and the socket closed: the port binds again.
  EXPECT_NO_THROW(UdpSocket("0.0.0.0", port));
  // A fresh registration of the same port gets its datagrams.
  auto c = channel("c");
  udp.add_listener(port, "trunk_recorder", c);
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  EXPECT_TRUE(c->wait_for_datagrams(1));
  EXPECT_EQ(b->datagrams(), 1);
}

TEST_F(UDPSocketManagerTest, RemovingAnUnknownPortChangesNothing) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  udp.add_listener(port, "trunk_recorder", a);
  udp.remove_listener(port + 1 == 65536 ? 1 : port + 1, a.get());
  EXPECT_TRUE(udp.is_open(port));
  EXPECT_TRUE(udp.last_packet_time("a"));
}

TEST_F(UDPSocketManagerTest, PortInUseFailsWithNothingRegistered) {
  const int port = test::free_udp_port();
  UdpSocket holder("0.0.0.0", port);
  EXPECT_THROW(udp.add_listener(port, "trunk_recorder", channel("a")), std::system_error);
  EXPECT_FALSE(udp.is_open(port));
  EXPECT_FALSE(udp.last_packet_time("a"));
}

TEST_F(UDPSocketManagerTest, FirstRegistrationKeepsItsPriority) {
  const int port = test::free_udp_port();
  udp.add_listener(port, "RTP", channel("a"), {1, 1});
  udp.add_listener(port, "RTP", channel("b"), {0, 0});
  EXPECT_EQ(udp.priority_of(port), (PortPriority{1, 1}));
}

TEST_F(UDPSocketManagerTest, ListenerNamedTwiceReceivesEachDatagramTwice) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  udp.add_listener(port, "trunk_recorder", a);
  udp.add_listener(port, "trunk_recorder", a);
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(a->wait_for_datagrams(2));
  udp.remove_listener(port, a.get());
  EXPECT_FALSE(udp.is_open(port));
}

TEST_F(UDPSocketManagerTest, LongDatagramIsCutTo8192Bytes) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  std::atomic<std::size_t> size{0};
  a->set_datagram_hook([&](FakeChannel&, std::span<const std::uint8_t> d) { size = d.size(); });
  udp.add_listener(port, "trunk_recorder", a);
  ASSERT_TRUE(sender.send(port, test::Bytes(9000, 1)));
  ASSERT_TRUE(a->wait_for_datagrams(1));
  EXPECT_EQ(size.load(), 8192u);
}

TEST_F(UDPSocketManagerTest, ActiveConsolePortHoldsOffItsRadioPortUntilSilence) {
  using Clock = std::chrono::steady_clock;
  const int console = test::free_udp_port(), radio = test::free_udp_port();
  Json device = {
      {"scan_mode", "scan"},
      {"radio_channels", {{{"name", "North"}, {"console_port", console}, {"radio_port", radio}}}}};
  auto ch = channel("m", device);
  // Radio datagrams carry a payload byte and console ones none, so the hook
  // tells them apart; it notes when each one passed.
  const test::Bytes from_console = test::rtp({}, {.payload_type = 9});
  const test::Bytes from_radio = test::rtp(test::Bytes{0}, {.payload_type = 9});
  std::mutex m;
  std::vector<std::pair<bool, Clock::time_point>> passed;  // from the radio port?, when
  ch->set_datagram_hook([&](FakeChannel&, std::span<const std::uint8_t> d) {
    std::lock_guard l(m);
    passed.emplace_back(d.size() == from_radio.size(), Clock::now());
  });
  auto last_pass = [&] {
    std::lock_guard l(m);
    return passed.back().second;
  };
  const std::string dropped =
      "Dropping packet from port " + std::to_string(radio) + " due to prioritization rules";
  test::LogCapture log;  // before the receive threads start
  udp.add_listener(console, "RTP", ch, {0, 0});
  udp.add_listener(radio, "RTP", ch, {0, 1});

  // The console mark lasts half a second after the console's last datagram. A
  // radio datagram that passes later than that only shows a stalled machine;
  // the round is then tried again.
  bool held = false;
  for (int round = 0; round < 3 && !held; ++round) {
    const int before = ch->datagrams();
    const int drops = log.count(dropped);
    ASSERT_TRUE(sender.send(console, from_console));
    ASSERT_TRUE(ch->wait_for_datagrams(before + 1));
    const Clock::time_point console_time = last_pass();
    ASSERT_TRUE(sender.send(radio, from_radio));
    ASSERT_TRUE(wait_until(
        [&] { return log.count(dropped) > drops || ch->datagrams() > before + 1; }));
    held = log.count(dropped) > drops;
    if (!held) {
      ASSERT_GE(last_pass() - console_time, 450ms)
          << "a radio datagram passed while the console port was active";
      ASSERT_TRUE(wait_until([&] { return !udp.is_active(console); }));
    }
  }
  EXPECT_TRUE(held);
  // Once the console mark clears, the radio datagram passes.
  ASSERT_TRUE(wait_until([&] { return !udp.is_active(console); }));
  const int before = ch->datagrams();
  ASSERT_TRUE(sender.send(radio, from_radio));
  ASSERT_TRUE(ch->wait_for_datagrams(before + 1));
  EXPECT_EQ(ch->radio_names(), std::vector<std::string>(before + 1, "North"));
  // The receive threads end before the log capture goes.
  udp.remove_listener(console, ch.get());
  udp.remove_listener(radio, ch.get());
}

TEST_F(UDPSocketManagerTest, HandlerFailureIsLoggedAndTheLoopGoesOn) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  std::atomic<int> calls{0};
  a->set_datagram_hook([&](FakeChannel&, std::span<const std::uint8_t>) {
    if (calls++ == 0) throw std::runtime_error("boom");
  });
  udp.add_listener(port, "trunk_recorder", a);
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  EXPECT_TRUE(a->wait_for_datagrams(1));
}

TEST_F(UDPSocketManagerTest, HandlerMayRemoveItsOwnPort) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  a->set_datagram_hook(
      [&](FakeChannel& self, std::span<const std::uint8_t>) { udp.remove_listener(port, &self); });
  udp.add_listener(port, "trunk_recorder", a);
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(a->wait_for_datagrams(1));
  EXPECT_FALSE(udp.is_open(port));
  EXPECT_TRUE(wait_until([&] {
    try {
      UdpSocket probe("0.0.0.0", port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST_F(UDPSocketManagerTest, ShutdownClosesEveryPortAndRefusesNewOnes) {
  const int p1 = test::free_udp_port(), p2 = test::free_udp_port();
  udp.add_listener(p1, "trunk_recorder", channel("a"));
  udp.add_listener(p2, "RTP", channel("b"), {1, 0});
  udp.shutdown();
  EXPECT_FALSE(udp.running());
  EXPECT_FALSE(udp.is_open(p1));
  EXPECT_NO_THROW(UdpSocket("0.0.0.0", p1));
  EXPECT_NO_THROW(UdpSocket("0.0.0.0", p2));
  EXPECT_THROW(udp.add_listener(p1, "trunk_recorder", channel("c")), std::runtime_error);
}

// Whether the kernel lists a membership of `group` (as /proc/net/igmp prints it).
bool kernel_has_membership(const char* group_hex) {
  std::ifstream igmp("/proc/net/igmp");
  std::string line;
  while (std::getline(igmp, line)) {
    if (line.find(group_hex) != std::string::npos) return true;
  }
  return false;
}

TEST_F(UDPSocketManagerTest, MulticastGroupIsJoinedForRtpOnly) {
  if (!std::ifstream("/proc/net/igmp")) GTEST_SKIP() << "no /proc/net/igmp here";
  const char* group = "239.255.42.99";
  const char* group_hex = "632AFFEF";  // 239.255.42.99, little-endian hex
  ASSERT_FALSE(kernel_has_membership(group_hex));
  const int tr_port = test::free_udp_port(), rtp_port = test::free_udp_port();
  auto a = channel("a"), b = channel("b");
  udp.add_listener(tr_port, "trunk_recorder", a, {}, "0.0.0.0", std::string(group));
  EXPECT_FALSE(kernel_has_membership(group_hex));
  try {
    udp.add_listener(rtp_port, "RTP", b, {}, "0.0.0.0", std::string(group));
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "multicast membership refused here: " << e.what();
  }
  EXPECT_TRUE(kernel_has_membership(group_hex));
  udp.remove_listener(rtp_port, b.get());
  EXPECT_FALSE(kernel_has_membership(group_hex));
}

TEST_F(UDPSocketManagerTest, BadMulticastGroupFailsWithNothingRegistered) {
  const int port = test::free_udp_port();
  EXPECT_ANY_THROW(udp.add_listener(port, "RTP", channel("a"), {}, "0.0.0.0", std::string("x")));
  EXPECT_FALSE(udp.is_open(port));
  EXPECT_NO_THROW(UdpSocket("0.0.0.0", port));
}

}  // namespace
}  // namespace vemo
