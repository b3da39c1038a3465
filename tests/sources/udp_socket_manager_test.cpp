/*
 * Exercises UDPSocketManager through FakeChannel listeners and a loopback sender. Listeners
 * register per port with a UdpRegistration carrying port, protocol, priority and scan mode, and
 * optionally a multicast group or bind address. The tests check that a shared port delivers to
 * every listener in registration order and that the socket closes and frees the port when the last
 * listener goes. They also check that failed registrations leave nothing open and that a
 * lower-priority port's datagrams are dropped while a higher one is active. Time runs on the
 * context's manual clock, which pass_silence moves past the 0.5 s silence limit; can_bind and
 * /proc/net/igmp confirm effects in the kernel.
 */
#include "sources/udp_socket_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "datagrams.h"
#include "fake_channel.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "udp_test_context.h"

namespace vemo {
namespace {

using test::FakeChannel;
using test::wait_until;
using namespace std::chrono_literals;

// Whether a fresh socket can bind `port` now (the manager has let it go).
bool can_bind(int port) {
  // A fresh UDP socket bound to the port on any address. Binding succeeds only if no socket holds
  // the port, and the socket is closed either way.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Defaults: trunk_recorder protocol, default priority and "scan" mode.
UdpRegistration reg(int port, const std::string& protocol = "trunk_recorder",
                    PortPriority priority = {}, std::string scan_mode = "scan") {
  UdpRegistration r;
  r.port = port;
  r.protocol = protocol;
  r.priority = priority;
  r.scan_mode = std::move(scan_mode);
  return r;
}

class UDPSocketManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeChannel> channel(const std::string& id) {
    return std::make_shared<FakeChannel>(id);
  }
  void listen(const std::shared_ptr<FakeChannel>& ch, const UdpRegistration& r) {
    // Registration goes through FakeChannel::listen on the context's strand.
    ch->listen(udp, r, ctx.strand);
  }
  // Waits until the port has handled `n` datagrams in all (passed or dropped).
  bool handled(int port, std::uint64_t n) {
    return wait_until([&] { return udp.handled(port) >= n; });
  }

  test::UdpTestContext ctx;
  UDPSocketManager& udp = ctx.udp;
  test::LoopbackSender sender;
};

TEST_F(UDPSocketManagerTest, SharedPortReachesEveryListenerInRegistrationOrder) {
  const int port = test::free_udp_port();
  auto a = channel("a"), b = channel("b");
  std::mutex m;
  std::vector<std::string> order;
  // Both hooks append under m, and the check below reads the vector under it too.
  auto record = [&](FakeChannel& ch, int, std::span<const std::uint8_t>) {
    std::lock_guard l(m);
    order.push_back(ch.channel_id());
  };
  a->set_datagram_hook(record);
  b->set_datagram_hook(record);
  listen(a, reg(port));
  listen(b, reg(port));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.send(port, test::call_end(1)));
  // Waiting for b's third datagram is enough, since each datagram reaches a first.
  ASSERT_TRUE(b->wait_for_datagrams(3));
  std::lock_guard l(m);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
}

TEST_F(UDPSocketManagerTest, LastRemovalClosesThePortAndFreesItAtOnce) {
  const int port = test::free_udp_port();
  auto a = channel("a"), b = channel("b");
  listen(a, reg(port));
  listen(b, reg(port));

  // Removing a leaves the port open for b, and a receives nothing afterwards.
  udp.remove_listener(port, a.get());
  EXPECT_TRUE(udp.is_open(port));
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(b->wait_for_datagrams(1));
  EXPECT_EQ(a->datagrams(), 0);

  // The last removal closes the socket at once, so a new socket can bind the port immediately.
  udp.remove_listener(port, b.get());
  EXPECT_FALSE(udp.is_open(port));
  EXPECT_TRUE(can_bind(port));
  // A fresh registration of the same port gets its datagrams.
  auto c = channel("c");
  listen(c, reg(port));
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  EXPECT_TRUE(c->wait_for_datagrams(1));
  // b was removed before the last datagram, so its count stays at 1.
  EXPECT_EQ(b->datagrams(), 1);
}

TEST_F(UDPSocketManagerTest, RegistrationErrorsLeaveNothingRegistered) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  listen(a, reg(port));
  // The neighbouring port, wrapped to 1 at 65535, was never registered, so the removal changes
  // nothing.
  udp.remove_listener(port + 1 == 65536 ? 1 : port + 1, a.get());  // never registered
  EXPECT_TRUE(udp.is_open(port));

  // The port is taken now: a second manager cannot have it.
  UDPSocketManager other(ctx.loop, ctx.clock);
  // Binding fails because the first manager holds the port, and the failed add leaves other with
  // the port closed.
  EXPECT_ANY_THROW(other.add_listener(reg(port), channel("b"), ctx.strand));
  EXPECT_FALSE(other.is_open(port));

  const int free_port = test::free_udp_port();
  // A multicast group that is not an address, a bind address that is not one, and an unknown
  // protocol each throw. None of them leaves the free port bound.
  UdpRegistration bad_group = reg(free_port, "RTP");
  bad_group.multicast_group = "x";
  EXPECT_ANY_THROW(udp.add_listener(bad_group, channel("c"), ctx.strand));
  UdpRegistration bad_address = reg(free_port);
  bad_address.bind_address = "not an address";
  EXPECT_ANY_THROW(udp.add_listener(bad_address, channel("c"), ctx.strand));
  EXPECT_ANY_THROW(udp.add_listener(reg(free_port, "carrier pigeon"), channel("c"), ctx.strand));
  EXPECT_FALSE(udp.is_open(free_port));
  EXPECT_TRUE(can_bind(free_port));
}

TEST_F(UDPSocketManagerTest, FirstRegistrationKeepsItsPriority) {
  const int port = test::free_udp_port();
  // The second registration on the same port does not change the priority set by the first.
  listen(channel("a"), reg(port, "RTP", {1, 1}));
  listen(channel("b"), reg(port, "RTP", {0, 0}));
  EXPECT_EQ(udp.priority_of(port), (PortPriority{1, 1}));
}

TEST_F(UDPSocketManagerTest, ListenerNamedTwiceReceivesEachDatagramTwice) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  listen(a, reg(port));
  // The same listener registered twice gets each datagram twice. A single remove_listener takes
  // both entries away and closes the port.
  listen(a, reg(port));
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(a->wait_for_datagrams(2));
  udp.remove_listener(port, a.get());
  EXPECT_FALSE(udp.is_open(port));
}

TEST_F(UDPSocketManagerTest, LongDatagramIsCutTo8192Bytes) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  std::atomic<std::size_t> size{0};
  a->set_datagram_hook([&](FakeChannel&, int, std::span<const std::uint8_t> d) { size = d.size(); });
  listen(a, reg(port));
  // 9000 bytes arrive as 8192, the read limit.
  ASSERT_TRUE(sender.send(port, test::Bytes(9000, 1)));
  ASSERT_TRUE(a->wait_for_datagrams(1));
  EXPECT_EQ(size.load(), 8192u);
}

TEST_F(UDPSocketManagerTest, ActiveConsolePortHoldsOffItsRadioPortUntilSilence) {
  const int console = test::free_udp_port(), radio = test::free_udp_port();
  auto ch = channel("m");
  test::LogCapture log;
  // Both registrations share the first priority value and differ in the second: 0 for the console,
  // 1 for the radio.
  listen(ch, reg(console, "RTP", {0, 0}));
  listen(ch, reg(radio, "RTP", {0, 1}));

  ASSERT_TRUE(sender.send(console, test::rtp({})));
  ASSERT_TRUE(ch->wait_for_datagrams(1));
  EXPECT_TRUE(udp.is_active(console));
  ASSERT_TRUE(sender.send(radio, test::rtp({})));
  // handled counts dropped datagrams too, which is the only way to wait for one that never reaches
  // the channel.
  ASSERT_TRUE(handled(radio, 1));
  EXPECT_EQ(ch->datagrams(), 1);
  EXPECT_EQ(log.count("Dropping packet from port " + std::to_string(radio) +
                      " due to prioritization rules"),
            1);
  // The console may still talk while only the radio port would be active.
  ASSERT_TRUE(sender.send(console, test::rtp({})));
  ASSERT_TRUE(ch->wait_for_datagrams(2));

  // Half a second of silence clears the console's mark; the radio then passes.
  ctx.pass_silence();
  ASSERT_TRUE(wait_until([&] { return !udp.is_active(console); }));
  ASSERT_TRUE(sender.send(radio, test::rtp({})));
  ASSERT_TRUE(ch->wait_for_datagrams(3));
  // The delivered ports show the drop: console twice, then radio once after the silence.
  EXPECT_EQ(ch->ports(), (std::vector<int>{console, console, radio}));
  udp.remove_listener(console, ch.get());
  udp.remove_listener(radio, ch.get());
}

TEST_F(UDPSocketManagerTest, ScanModesDecideBetweenRadioChannels) {
  struct Case {
    const char* scan_mode;
    bool later_passes_while_first_active;  // channel 1 while channel 0 is active
    bool first_passes_while_later_active;  // channel 0 while channel 1 is active
  };
  // With "scan", whichever channel is active holds off the other. With "priority_scan", channel 0
  // may interrupt channel 1 but not the reverse.
  for (const Case& c : {Case{"scan", false, false}, Case{"priority_scan", false, true}}) {
    SCOPED_TRACE(c.scan_mode);
    const int first = test::free_udp_port(), later = test::free_udp_port();
    auto ch = channel("m");
    listen(ch, reg(first, "RTP", {0, 0}, c.scan_mode));
    listen(ch, reg(later, "RTP", {1, 0}, c.scan_mode));

    ASSERT_TRUE(sender.send(first, test::rtp({})));
    ASSERT_TRUE(handled(first, 1));
    ASSERT_TRUE(sender.send(later, test::rtp({})));
    ASSERT_TRUE(handled(later, 1));
    // is_active(later) is true only if its datagram passed.
    EXPECT_EQ(udp.is_active(later), c.later_passes_while_first_active);
    ctx.pass_silence();
    // Both marks must clear before the reverse order is tried.
    ASSERT_TRUE(wait_until([&] { return !udp.is_active(first) && !udp.is_active(later); }));

    ASSERT_TRUE(sender.send(later, test::rtp({})));
    ASSERT_TRUE(handled(later, 2));
    ASSERT_TRUE(sender.send(first, test::rtp({})));
    ASSERT_TRUE(handled(first, 2));
    EXPECT_EQ(udp.is_active(first), c.first_passes_while_later_active);
    udp.remove_listener(first, ch.get());
    udp.remove_listener(later, ch.get());
  }
}

TEST_F(UDPSocketManagerTest, SilenceIsToldOnceAfterHalfASecondAndOnlyToTheQuietListener) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  listen(a, reg(port));
  // Registration alone is no call to end.
  ctx.pass_silence();
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(a->wait_for_datagrams(1));
  // After a datagram, exactly one silence check is armed on the clock.
  EXPECT_EQ(ctx.clock.pending_waits(), 1u);
  // Not yet: 0.5 s is the limit, the check runs a little later.
  ctx.clock.advance(UDPSocketManager::kSilenceTimeout - 0.01);
  EXPECT_EQ(a->silences(), 0);
  ctx.pass_silence();
  // pass_silence moves past the timeout, so the quiet listener is told once and the port is no
  // longer active.
  ASSERT_TRUE(wait_until([&] { return a->silences() == 1; }));
  EXPECT_FALSE(udp.is_active(port));
  // Once per silence: nothing more is armed while the port stays quiet.
  ASSERT_TRUE(wait_until([&] { return ctx.clock.pending_waits() == 0; }));
  ctx.pass_silence();
  // Nothing is armed while the port stays quiet, so further silence sends no second notice.
  EXPECT_EQ(a->silences(), 1);
}

TEST_F(UDPSocketManagerTest, HandlerFailureIsLoggedAndTheLoopGoesOn) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  std::atomic<int> calls{0};
  // The first call throws; later calls return normally.
  a->set_datagram_hook([&](FakeChannel&, int, std::span<const std::uint8_t>) {
    if (calls++ == 0) throw std::runtime_error("boom");
  });
  test::LogCapture log;
  listen(a, reg(port));
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  // The failure cost its own datagram only: the next one follows at once.
  EXPECT_TRUE(a->wait_for_datagrams(2));
  // The logged line names the port and the exception's message.
  EXPECT_NE(log.text().find("Error in UDP receive loop for port " + std::to_string(port) + ": boom"),
            std::string::npos);
  udp.remove_listener(port, a.get());
}

TEST_F(UDPSocketManagerTest, HandlerMayRemoveItsOwnPort) {
  const int port = test::free_udp_port();
  auto a = channel("a");
  // The handler removes its own registration while its datagram is being handled; the port still
  // closes and can be bound right after.
  a->set_datagram_hook(
      [&](FakeChannel& self, int, std::span<const std::uint8_t>) { udp.remove_listener(port, &self); });
  listen(a, reg(port));
  ASSERT_TRUE(sender.send(port, test::call_end(1)));
  ASSERT_TRUE(a->wait_for_datagrams(1));
  EXPECT_FALSE(udp.is_open(port));
  EXPECT_TRUE(can_bind(port));
}

TEST_F(UDPSocketManagerTest, ShutdownClosesEveryPortAndRefusesNewOnes) {
  const int p1 = test::free_udp_port(), p2 = test::free_udp_port();
  listen(channel("a"), reg(p1));
  listen(channel("b"), reg(p2, "RTP", {1, 0}));
  // After shutdown the manager reports not running, every port is closed and free, and a new
  // registration throws runtime_error.
  udp.shutdown();
  EXPECT_FALSE(udp.running());
  EXPECT_FALSE(udp.is_open(p1));
  EXPECT_TRUE(can_bind(p1));
  EXPECT_TRUE(can_bind(p2));
  EXPECT_THROW(listen(channel("c"), reg(p1)), std::runtime_error);
}

// Whether the kernel lists a membership of `group` (as /proc/net/igmp prints it).
bool kernel_has_membership(const char* group_hex) {
  // Each line of /proc/net/igmp is searched for the group as a substring.
  std::ifstream igmp("/proc/net/igmp");
  std::string line;
  while (std::getline(igmp, line)) {
    if (line.find(group_hex) != std::string::npos) return true;
  }
  return false;
}

TEST_F(UDPSocketManagerTest, MulticastGroupIsJoinedForRtpOnly) {
  // Skips where /proc/net/igmp does not exist.
  if (!std::ifstream("/proc/net/igmp")) GTEST_SKIP() << "no /proc/net/igmp here";
  const char* group = "239.255.42.99";
  const char* group_hex = "632AFFEF";  // 239.255.42.99, little-endian hex
  // The group must not already be joined, or the checks below would prove nothing.
  ASSERT_FALSE(kernel_has_membership(group_hex));
  const int tr_port = test::free_udp_port(), rtp_port = test::free_udp_port();
  auto a = channel("a"), b = channel("b");
  UdpRegistration tr = reg(tr_port);
  tr.multicast_group = group;
  // A trunk_recorder registration does not join its multicast group.
  listen(a, tr);
  EXPECT_FALSE(kernel_has_membership(group_hex));
  UdpRegistration rtp = reg(rtp_port, "RTP");
  rtp.multicast_group = group;
  try {
    // An RTP registration joins the group; where the system refuses the join, the test is skipped.
    listen(b, rtp);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "multicast membership refused here: " << e.what();
  }
  EXPECT_TRUE(kernel_has_membership(group_hex));
  // Removing the only RTP listener leaves the group.
  udp.remove_listener(rtp_port, b.get());
  EXPECT_FALSE(kernel_has_membership(group_hex));
}

}  // namespace
}  // namespace vemo
