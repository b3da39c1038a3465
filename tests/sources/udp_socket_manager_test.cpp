#include "sources/udp_socket_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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
  const int console = test::free_udp_port(), radio = test::free_udp_port();
  Json device = {
      {"scan_mode", "scan"},
      {"radio_channels", {{{"name", "North"}, {"console_port", console}, {"radio_port", radio}}}}};
  auto ch = channel("m", device);
  udp.add_listener(console, "RTP", ch, {0, 0});
  udp.add_listener(radio, "RTP", ch, {0, 1});

  ASSERT_TRUE(sender.send(console, test::rtp({}, {.payload_type = 9})));
  ASSERT_TRUE(ch->wait_for_datagrams(1));
  EXPECT_TRUE(udp.is_active(console));
  ASSERT_TRUE(sender.send(radio, test::rtp({}, {.payload_type = 9})));
  ASSERT_TRUE(sender.send(console, test::rtp({}, {.payload_type = 9})));
  ASSERT_TRUE(ch->wait_for_datagrams(2));
  // The radio datagram was dropped; once the console mark clears it passes.
  ASSERT_TRUE(wait_until([&] { return !udp.is_active(console); }));
  ASSERT_TRUE(sender.send(radio, test::rtp({}, {.payload_type = 9})));
  ASSERT_TRUE(ch->wait_for_datagrams(3));
  EXPECT_EQ(ch->radio_names(), (std::vector<std::string>{"North", "North", "North"}));
  EXPECT_EQ(ch->datagrams(), 3);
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
