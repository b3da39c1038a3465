// The relay over real TLS on loopback, with the bridge's own connection code
// as the client.
#include <ostream>
#include <gtest/gtest.h>

#include "app/https_client.h"
#include "relay/wire.h"
#include "relay_fixture.h"

namespace vemo::relay::test {
namespace {

using vemo::test::wait_until;

// Each test starts its own relay, and port() is the first port it bound.
class RelayServerTest : public ::testing::Test {
 protected:
  void start(const Json& limits = Json::object()) { server_ = start_relay(test_config(limits)); }
  std::uint16_t port() const { return server_->ports().front(); }
  std::string base() const { return "https://localhost:" + std::to_string(port()) + "/"; }
  // Waits for the connection to open and records a failure if it does not.
  std::unique_ptr<BridgeClient> join(const std::string& channel, const std::string& key) {
    auto c = std::make_unique<BridgeClient>(port(), channel, key);
    EXPECT_TRUE(c->wait_open());
    return c;
  }
  // Logins are counted once the relay has taken them; wait for all of them.
  void wait_logins(std::uint64_t n) {
    EXPECT_TRUE(wait_until([&] { return server_->metrics().logins_ok.load() >= n; }));
  }

  std::unique_ptr<RelayServer> server_;
};

TEST_F(RelayServerTest, RelaysToTheOthersWithTheSendersMemberId) {
  start();
  auto alice = join("ops", "alice-key-0001");
  auto bob = join("ops", "bob-key-00002");
  auto carol = join("ops", "carol-key-0003");
  // dave joins another channel and must receive nothing.
  auto dave_elsewhere = join("club", "dave-key-00007");
  wait_logins(4);

  auto tx = tx_info("ops", 4242);
  alice->send_text(tx_start_message(tx));
  for (int i = 0; i < 3; ++i) alice->send_binary(packet(tx, i));
  alice->send_text(tx_end_message(tx, 1700000003.25));

  // Each listener gets all five messages in order, and the sender gets none back.
  for (auto* listener : {bob.get(), carol.get()}) {
    ASSERT_TRUE(listener->wait_received(5));
    auto got = listener->received();
    ASSERT_EQ(got.size(), 5u);
    Json start = got[0].json();
    EXPECT_EQ(start["action"], "tx_start");
    EXPECT_EQ(start["sendingMemberId"], 1);
    // The relay adds only sendingMemberId to the text message.
    Json expected = tx_start_message(tx);
    expected["sendingMemberId"] = 1;
    EXPECT_EQ(start, expected);  // everything else as sent
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(got[1 + i].text);
      auto bytes = got[1 + i].bytes();
      auto sent = packet(tx, i);
      // The received packet carries member id 1, so stamping the sent copy with 1 must give the
      // same bytes.
      EXPECT_EQ(read_member_id(bytes), 1u);
      stamp_member_id(sent, 1);
      EXPECT_EQ(bytes, sent);  // random id, key, packet id and audio kept
    }
    EXPECT_EQ(got[4].json()["action"], "tx_end");
    EXPECT_EQ(got[4].json()["endTime"], 1700000003.25);
  }

  // A message from bob reaches alice: by then anything of her own would have too.
  bob->send_text(tx_start_message(tx_info("ops", 7)));
  ASSERT_TRUE(alice->wait_received(1));
  auto back = alice->received();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].json()["sendingMemberId"], 2);
  EXPECT_TRUE(dave_elsewhere->received().empty());
  // Counts binary deliveries: three packets to two listeners make 6.
  EXPECT_EQ(server_->metrics().packets_relayed.load(), 6u);
}

struct RefusalCase {
  const char* name;
  const char* channel;
  const char* header_key;
  const char* login_key;
  bool upgrade_accepted;  // refused at the handshake, or at the login
};
// Shown by the test runner for a failing case.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RelayRefusalTest : public RelayServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RelayRefusalTest, IsRefused) {
  start();
  const auto& c = GetParam();
  // The header key and the login key are set separately, so each refusal point can be reached.
  BridgeClient client(port(), c.channel, c.header_key, std::string(c.login_key));
  ASSERT_TRUE(client.wait_closed());
  // opened says whether the upgrade passed, that is, whether the refusal came at the login.
  EXPECT_EQ(client.opened(), c.upgrade_accepted);
  if (c.upgrade_accepted) {
    // A refused login closes with 1008, the WebSocket policy-violation code.
    EXPECT_EQ(client.close_code(), 1008);
  }
  // Either way exactly one refusal is counted and no login succeeds.
  EXPECT_TRUE(wait_until([&] { return server_->metrics().logins_refused.load() == 1; }));
  EXPECT_EQ(server_->metrics().logins_ok.load(), 0u);
}

// An unknown header key, a forbidden channel and an unknown channel fail at the upgrade. A login
// key that differs from the header, or an unknown one with no header, fails at the login.
INSTANTIATE_TEST_SUITE_P(
    Logins, RelayRefusalTest,
    ::testing::Values(RefusalCase{"UnknownHeaderKey", "ops", "nobody-key-000", "nobody-key-000", false},
                      RefusalCase{"ChannelNotAllowed", "ops", "dave-key-00007", "dave-key-00007", false},
                      RefusalCase{"UnknownChannel", "nowhere", "alice-key-0001", "alice-key-0001", false},
                      RefusalCase{"LoginKeyDiffers", "ops", "alice-key-0001", "bob-key-00002", true},
                      RefusalCase{"NoHeaderUnknownLogin", "ops", "", "nobody-key-000", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayServerTest, LoginWithoutHeaderIsAccepted) {
  start();
  // With an empty header, the login message alone authenticates.
  BridgeClient alice(port(), "ops", "", std::string("alice-key-0001"));
  ASSERT_TRUE(alice.wait_open());
  wait_logins(1);
}

struct FloorCase {
  const char* channel;
  bool second_relayed;
};
// Shown by the test runner for a failing case.
void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.channel; }

class RelayFloorTest : public RelayServerTest, public ::testing::WithParamInterface<FloorCase> {};

TEST_P(RelayFloorTest, SecondTalkerWhileFirstHoldsTheChannel) {
  start();
  const auto& c = GetParam();
  auto alice = join(c.channel, "alice-key-0001");
  auto bob = join(c.channel, "bob-key-00002");
  auto carol = join(c.channel, "carol-key-0003");
  wait_logins(3);

  auto a = tx_info(c.channel, 1);
  auto b = tx_info(c.channel, 2);
  alice->send_text(tx_start_message(a));
  // Waiting for carol to get alice's start makes sure alice holds the floor before bob starts.
  ASSERT_TRUE(carol->wait_received(1));
  bob->send_text(tx_start_message(b));
  bob->send_binary(packet(b, 0));
  bob->send_text(tx_end_message(b, 2));
  // Bob's messages have been handled once alice has his tx_end, or (single) once
  // the relay counted them as held back.
  if (c.second_relayed) {
    ASSERT_TRUE(alice->wait_received(3));
  } else {
    // In single mode all three of bob's messages are held back and alice gets none.
    ASSERT_TRUE(wait_until([&] { return server_->metrics().dropped_floor.load() == 3; }));
    EXPECT_TRUE(alice->received().empty());
  }
  alice->send_binary(packet(a, 0));
  alice->send_text(tx_end_message(a, 3));

  // Carol gets alice's start, packet and end, plus bob's three in mix mode.
  std::size_t expected = c.second_relayed ? 6 : 3;
  ASSERT_TRUE(carol->wait_received(expected));
  std::size_t from_bob = 0;
  for (const auto& m : carol->received()) {
    // The sender's id comes from the JSON field for text and from the packet header for binary.
    auto id = m.text ? m.json()["sendingMemberId"].get<std::uint32_t>() : read_member_id(m.bytes());
    from_bob += id == 2;
  }
  EXPECT_EQ(from_bob, c.second_relayed ? 3u : 0u);

  // After alice's tx_end the floor is free for bob.
  bob->send_text(tx_start_message(b));
  ASSERT_TRUE(carol->wait_received(expected + 1));
  EXPECT_EQ(carol->received().back().json()["sendingMemberId"], 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, RelayFloorTest,
                         ::testing::Values(FloorCase{"ops", false}, FloorCase{"mix", true}),
                         [](const auto& info) { return std::string(info.param.channel); });

TEST_F(RelayServerTest, SlowReaderIsDroppedWithItsQueueBounded) {
  constexpr std::size_t kQueueBytes = 64 * 1024;
  // 64 KiB or 64 messages is the most the relay may queue for one reader.
  start(Json{{"max_queue_bytes", kQueueBytes}, {"max_queue_messages", 64}});
  auto alice = join("ops", "alice-key-0001");
  auto bob = join("ops", "bob-key-00002");
  // A 4096-byte receive buffer; this client logs in as carol and never reads.
  RawClient slow(port(), 4096);
  slow.tls();
  slow.upgrade("ops", "carol-key-0003");
  slow.login("carol-key-0003");
  wait_logins(3);

  // Up to 32 MB, two packets at a time so that bob keeps up; carol never reads.
  auto tx = tx_info("ops", 9);
  alice->send_text(tx_start_message(tx));
  constexpr int kBatch = 2, kPackets = 2048;
  // 2048 packets of 16000 bytes is about 32 MB. Bob must have each pair, plus the tx_start, before
  // the next pair goes out, and the loop stops at the first dropped reader.
  for (int i = 0; i < kPackets; i += kBatch) {
    for (int j = i; j < i + kBatch; ++j) alice->send_binary(packet(tx, j, 16000));
    ASSERT_TRUE(bob->wait_received(1 + i + kBatch)) << i;
    if (server_->metrics().dropped_slow_readers.load() > 0) break;
  }
  EXPECT_TRUE(wait_until([&] { return server_->metrics().dropped_slow_readers.load() == 1; }));
  EXPECT_TRUE(slow.read_until_closed());
  // The peak queue for any reader never went over the byte limit.
  EXPECT_LE(server_->metrics().queue_peak_bytes.load(), kQueueBytes);
  EXPECT_TRUE(bob->opened());
}

TEST_F(RelayServerTest, ConnectionsWithoutLoginAreClosedAtTheDeadline) {
  // A 200 ms login deadline applies. One client stops after TLS and the other after the upgrade;
  // both are closed and counted as refused.
  start(Json{{"login_timeout_ms", 200}});
  RawClient silent_tls(port());
  silent_tls.tls();
  RawClient no_login(port());
  no_login.tls();
  no_login.upgrade("ops", "alice-key-0001");
  EXPECT_TRUE(silent_tls.tls_read_until_closed());
  EXPECT_TRUE(no_login.read_until_closed());
  EXPECT_TRUE(wait_until([&] { return server_->metrics().logins_refused.load() == 2; }));
  EXPECT_EQ(server_->metrics().logins_ok.load(), 0u);
}

TEST_F(RelayServerTest, AuthorizationApiListsTheKeysChannels) {
  start();
  auto get = [&](const std::string& key) {
    auto r = https_get(base() + "apikey/channels", {{"X-Api-Key", key}, {"Content-Type", "application/json"}}, 5s);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpResponse{});
  };
  auto dave = get("dave-key-00007");
  EXPECT_EQ(dave.status, 200);
  // dave sees only club, with an empty description, since club has none in the configuration.
  EXPECT_EQ(Json::parse(dave.body),
            Json::parse(R"([{"id": "club", "name": "Club", "description": ""}])"));
  auto alice = get("alice-key-0001");
  EXPECT_EQ(alice.status, 200);
  EXPECT_EQ(Json::parse(alice.body).size(), 3u);
  // An unknown or empty key gets 401.
  EXPECT_EQ(get("nobody-key-000").status, 401);
  EXPECT_EQ(get("").status, 401);
}

TEST_F(RelayServerTest, MetricsAndStatusPageShowMembersAndTalkers) {
  start();
  auto alice = join("ops", "alice-key-0001");
  auto bob = join("ops", "bob-key-00002");
  wait_logins(2);
  auto tx = tx_info("ops", 5);
  alice->send_text(tx_start_message(tx));
  alice->send_binary(packet(tx, 0, 100));
  ASSERT_TRUE(bob->wait_received(2));

  auto metrics = https_get(base() + "metrics", {}, 5s);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  // These are Prometheus text-format lines: two members online, one talker on ops and one packet
  // relayed to bob.
  for (const char* line :
       {"vemo_relay_members_online 2\n", "vemo_relay_channel_members{channel=\"ops\"} 2\n",
        "vemo_relay_channel_talkers{channel=\"ops\"} 1\n",
        "vemo_relay_channel_talkers{channel=\"mix\"} 0\n", "vemo_relay_packets_relayed_total 1\n",
        "# TYPE vemo_relay_bytes_relayed_total counter\n", "vemo_relay_dropped_slow_readers_total 0\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line;
  }
  // The body must not contain "key" anywhere, so no API key can appear in it.
  EXPECT_EQ(metrics->body.find("key"), std::string::npos);

  auto page = https_get(base() + "status", {}, 5s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The status row shows the channel name, floor mode, members online and current talker.
  EXPECT_NE(page->body.find("<td>Operations</td><td>single</td><td>Alice, Bob</td><td>Alice</td>"),
            std::string::npos);
  EXPECT_EQ(https_get(base() + "nothing", {}, 5s)->status, 404);
}

TEST_F(RelayServerTest, DepartingTalkerIsEndedForTheListeners) {
  start();
  auto alice = join("ops", "alice-key-0001");
  auto bob = join("ops", "bob-key-00002");
  wait_logins(2);
  alice->send_text(tx_start_message(tx_info("ops", 3)));
  ASSERT_TRUE(bob->wait_received(1));
  // Destroying the client closes alice's connection while her transmission is still open.
  alice.reset();
  ASSERT_TRUE(bob->wait_received(2));
  // The relay sends the missing tx_end for alice's open transmission, carrying her member id, her
  // random id 3 and an end time.
  auto end = bob->received()[1].json();
  EXPECT_EQ(end["action"], "tx_end");
  EXPECT_EQ(end["sendingMemberId"], 1);
  EXPECT_EQ(end["clientRandomId"], 3);
  EXPECT_TRUE(end.contains("endTime"));
}

TEST_F(RelayServerTest, StopClosesMembersWithGoingAway) {
  start();
  auto alice = join("ops", "alice-key-0001");
  wait_logins(1);
  server_->stop();
  server_->wait();
  ASSERT_TRUE(alice->wait_closed());
  // Stopping the relay closes members with 1001, the WebSocket going-away code.
  EXPECT_EQ(alice->close_code(), 1001);
}

}  // namespace
}  // namespace vemo::relay::test
