/*
 * Tests RtpInput by feeding datagrams straight to handle_rtp_audio and checking what a FakeChannel
 * was asked to do. It also tests the parsers the input rests on: RTP header, mu-law, Mindshare
 * message and lossy UTF-8. Further tests cover the AliasMap that names talkers and make_rtp_input,
 * which opens real UDP ports from a channel record. In these datagrams a Mindshare message of type
 * 1 starts a transmission, type 2 ends it, and type 0 reports progress without starting one.
 */
#include "sources/rtp_input.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "datagrams.h"
#include "fake_channel.h"
#include "udp_test_context.h"
#include "sources/alias_map.h"
#include "sources/mindshare_message.h"
#include "sources/rtp_packet.h"
#include "sources/udp_socket_manager.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::FakeChannel;
using Kind = test::TxEvent::Kind;

class RtpInputTest : public ::testing::Test {
 protected:
  void SetUp() override { ch.set_input(input.get()); }
  void feed(const test::Bytes& d, const std::string& radio = "North") {
    input->handle_rtp_audio(d, radio);
  }
  // ch is declared before input, so it is built first; input takes it by reference.
  FakeChannel ch{"ms", Json{{"scan_mode", "scan"}}};
  std::shared_ptr<RtpInput> input = std::make_shared<RtpInput>(ch, nullptr, "scan");
};

TEST_F(RtpInputTest, TalkerNamesComeFromTheAliasStore) {
  // The first start stores the alias of 1001. A later record for 1001 with an empty alias is named
  // from the store, while the unknown 1002 falls back to its id.
  feed(test::mindshare(1, test::talker("1001", "Engine 5")));
  feed(test::mindshare(2, test::talker("1001", "Engine 5")));
  feed(test::mindshare(1, test::talker("1001", "")));
  feed(test::mindshare(2, test::talker("1001", "")));
  feed(test::mindshare(1, test::talker("1002", "")));
  EXPECT_EQ(ch.started_sources(),
            (std::vector<std::string>{"North: Engine 5", "North: Engine 5", "North: 1002"}));
  Json state;
  input->add_state(state);
  EXPECT_EQ(state["ani_dict"], (Json{{"1001", "Engine 5"}}));
}

// A stream of made-up talker ids cannot grow the alias store: it keeps the
// most recent ones, and an id used again stays.
TEST_F(RtpInputTest, AliasStoreKeepsOnlyTheMostRecentTalkers) {
  const std::size_t capacity = AliasMap::kDefaultCapacity;
  // Type-0 messages fill the store without starting anything, so started_sources holds only the
  // starts fed at the end.
  feed(test::mindshare(0, test::talker("keep", "Kept")));
  for (std::size_t i = 0; i < capacity + 100; ++i) {
    feed(test::mindshare(0, test::talker(std::to_string(i), "Alias " + std::to_string(i))));
    // Using "keep" again now and then holds it among the most recent ids, while the oldest ids,
    // "0" first, are forgotten.
    if (i % 1000 == 0) feed(test::mindshare(0, test::talker("keep", "")));  // used again
  }
  Json state;
  input->add_state(state);
  ASSERT_EQ(state["ani_dict"].size(), capacity);
  EXPECT_TRUE(state["ani_dict"].contains("keep"));
  EXPECT_FALSE(state["ani_dict"].contains("0"));
  EXPECT_EQ(state["ani_dict"].back(), "Alias " + std::to_string(capacity + 99));

  // A forgotten id is named by itself again; a kept one by its alias.
  feed(test::mindshare(1, test::talker("0", "")));
  feed(test::mindshare(2, test::talker("0", "")));
  feed(test::mindshare(1, test::talker("keep", "")));
  EXPECT_EQ(ch.started_sources(), (std::vector<std::string>{"North: 0", "North: Kept"}));
}

TEST(AliasMapTest, ReplacingAnAliasMakesItTheMostRecent) {
  AliasMap map(2);
  map.store("a", "A");
  map.store("b", "B");
  map.store("a", "A2");
  // Storing "a" again moved it after "b", so "b" is now the least recent.
  map.store("c", "C");  // forgets b, the least recent
  EXPECT_EQ(map.to_json(), (Json{{"a", "A2"}, {"c", "C"}}));
  EXPECT_EQ(map.find("b"), std::nullopt);
  EXPECT_EQ(map.find("a"), "A2");
  map.store("d", "D");  // a was just used: c goes
  EXPECT_EQ(map.to_json(), (Json{{"a", "A2"}, {"d", "D"}}));
}

TEST_F(RtpInputTest, NamesWithoutScanModeOrTalkerRecord) {
  // With ANI type 3 the record text is not used as a name, so nothing follows the radio name.
  feed(test::mindshare(1, "whatever", 3));
  EXPECT_EQ(ch.started_sources(), std::vector<std::string>{"North: "});
  // Ends the transmission before the input is replaced.
  feed(test::mindshare(2, "", 3));
  // Without scanning the talker's name stands alone.
  input = std::make_shared<RtpInput>(ch, nullptr, "off");
  feed(test::mindshare(1, "", 3));
  EXPECT_EQ(ch.started_sources(), (std::vector<std::string>{"North: ", "0"}));
}

TEST_F(RtpInputTest, RepeatedStartRestartsButProgressBetweenKeepsItRunning) {
  feed(test::mindshare(1, test::talker("7", "Unit")));
  // A second start while one runs gives a stop and a fresh start; a progress message in between
  // lets the next start pass with no new events.
  feed(test::mindshare(1, test::talker("7", "Unit")));
  EXPECT_EQ(ch.kinds(), (std::vector<Kind>{Kind::kStart, Kind::kStop, Kind::kStart}));
  feed(test::mindshare(0, test::talker("7", "Unit")));
  feed(test::mindshare(1, test::talker("7", "Unit")));
  EXPECT_EQ(ch.kinds().size(), 3u);
  EXPECT_EQ(ch.call_state().current_source(), "North: Unit");
}

TEST_F(RtpInputTest, AudioIsSentInChunksOf480AndTheRestWaits) {
  // Three 160-byte payloads expand to 480 samples, exactly one chunk; audio with no start message
  // still started a transmission.
  for (int i = 0; i < 3; ++i) feed(test::rtp(test::mulaw_payload(160)));
  EXPECT_EQ(ch.sent_lengths(), std::vector<std::size_t>{480});
  EXPECT_EQ(ch.started_sources(), std::vector<std::string>{"0"});
  // 500 more samples send one chunk of 480 and hold the other 20.
  feed(test::rtp(test::mulaw_payload(500)));
  EXPECT_EQ(ch.sent_lengths(), (std::vector<std::size_t>{480, 480}));
  EXPECT_EQ(input->buffered_samples(), 20u);
  // Held samples survive the end of a transmission.
  feed(test::mindshare(2, test::talker("1", "A")));
  EXPECT_EQ(input->buffered_samples(), 20u);
}

TEST_F(RtpInputTest, MalformedPacketsFailTowardsTheCallerAndChangeNothing) {
  const std::vector<test::Bytes> bad = {
      test::Bytes{0x80, 0},                                    // shorter than a header
      test::rtp(test::mulaw_payload(10), {.version = 1}),      // not version 2
      test::rtp({}, {.payload_type = 103}),                    // empty message
      test::rtp(test::Bytes{1, 0, 0}, {.payload_type = 103}),  // type 1, too short
      test::mindshare(2, "", 5),                               // ANI type 5 without data
  };
  // Each must throw, and the channel must see no start, stop or audio.
  for (const auto& d : bad) EXPECT_ANY_THROW(feed(d));
  EXPECT_TRUE(ch.events().empty());
  // Other payload and message types are ignored quietly.
  EXPECT_NO_THROW(feed(test::rtp(test::mulaw_payload(10), {.payload_type = 8})));
  EXPECT_NO_THROW(feed(test::rtp(test::Bytes{2, 0}, {.payload_type = 103})));
  EXPECT_TRUE(ch.events().empty());
}

TEST(RtpPacketTest, SkipsCsrcListAndExtensionAndHonoursPadding) {
  const test::Bytes payload = {1, 2, 3, 4, 5};
  // Payload and SSRC must come out the same with a CSRC list, a header extension, or three bytes
  // of padding.
  for (test::RtpOptions o :
       {test::RtpOptions{}, test::RtpOptions{.csrc_count = 3},
        test::RtpOptions{.extension_words = 2},
        test::RtpOptions{.csrc_count = 1, .extension_words = 0, .padding = 3}}) {
    const test::Bytes d = test::rtp(payload, o);
    RtpPacket p = parse_rtp_packet(d);
    EXPECT_EQ(std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()), payload);
    EXPECT_EQ(p.ssrc, 0x12345678u);
  }
}

TEST(RtpPacketTest, RejectsHeadersThatRunPastThePacket) {
  // Each header is cut short: one byte off the CSRC list here, four bytes off the extension below.
  test::Bytes csrc = test::rtp({}, {.csrc_count = 2});
  csrc.resize(csrc.size() - 1);
  test::Bytes ext = test::rtp({}, {.extension_words = 4});
  ext.resize(ext.size() - 4);
  test::Bytes pad = test::rtp(test::Bytes{1}, {});
  // Sets the padding bit in the first header byte; the last byte then claims 9 padding bytes, more
  // than the single payload byte.
  pad[0] |= 0x20;
  pad.back() = 9;
  for (const auto& d : {csrc, ext, pad}) EXPECT_THROW(parse_rtp_packet(d), std::runtime_error);
}

TEST(RtpPacketTest, MulawExpandsOneSamplePerByte) {
  const auto pcm = mulaw_to_pcm(test::Bytes{0xFF, 0x7F, 0x00, 0x80});
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{0, 0, -32124, 32124}));
}

TEST(MindshareMessageTest, DecodesFieldsAndTalkerRecord) {
  const test::Bytes d = test::mindshare(1, "1001:2000:3:4:Engine 5:1.5:2.5:extra");
  // subspan(12) skips the fixed 12-byte RTP header to reach the message.
  const Json m = decode_mindshare_message(std::span(d).subspan(12));
  const Json& info = m["stream_info"];
  EXPECT_EQ(m["message_type"], 1);
  EXPECT_EQ(info["freq"], 0x123);
  EXPECT_EQ(info["state"]["callstate_text"], "Start");
  EXPECT_EQ(info["state"]["ptt"], 1);
  EXPECT_EQ(info["state"]["ani"], 1);
  EXPECT_EQ(info["event_number"], 7);
  EXPECT_EQ(info["ani_data_decoded"]["sourceAlias"], "Engine 5");
  EXPECT_EQ(info["ani_data_decoded"]["longitude"], "2.5");
  // The record has eight colon-separated fields but decodes into seven entries, with longitude
  // taken from the seventh field.
  EXPECT_EQ(info["ani_data_decoded"].size(), 7u);
}

TEST(MindshareMessageTest, InvalidUtf8IsReplaced) {
  const std::uint8_t bytes[] = {'a', 0xFF, 'b', 0xE2, 0x82, 'c'};
  // The stray 0xFF and the unfinished three-byte sequence E2 82 each become one replacement
  // character.
  EXPECT_EQ(decode_utf8_lossy(bytes),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c");
}

TEST(RtpInputSetupTest, RegistersConsoleAndRadioPortsWithTheirPrioritiesAndNames) {
  test::UdpTestContext context;
  UDPSocketManager& udp = context.udp;
  const int c0 = test::free_udp_port(), r1 = test::free_udp_port();
  auto ch = std::make_shared<FakeChannel>(
      "ms", Json{{"scan_mode", "priority_scan"},
                 {"radio_channels",
                  {{{"name", "A"}, {"console_port", c0}},
                   {{"name", "B"}, {"radio_port", r1}, {"console_port", nullptr}}}}});
  auto input = make_rtp_input(*ch, context.strand, context.services);
  ch->set_input(input.get());
  // A, the first channel, gets (0, 0) for its console port; B, the second, gets (1, 1) for its
  // radio port. B's null console_port opens nothing.
  EXPECT_EQ(udp.priority_of(c0), (PortPriority{0, 0}));
  EXPECT_EQ(udp.priority_of(r1), (PortPriority{1, 1}));
  // Each port's datagrams carry the name of its radio channel.
  test::LoopbackSender sender;
  ASSERT_TRUE(sender.send(r1, test::mindshare(1, test::talker("5", "Five"))));
  ASSERT_TRUE(test::wait_until([&] { return ch->started_sources().size() == 1; }));
  // Ends B's transmission first, so A's message counts as a second, separate start.
  ASSERT_TRUE(sender.send(r1, test::mindshare(2, test::talker("5", "Five"))));
  ASSERT_TRUE(sender.send(c0, test::mindshare(1, test::talker("6", "Six"))));
  ASSERT_TRUE(test::wait_until([&] { return ch->started_sources().size() == 2; }));
  EXPECT_EQ(ch->started_sources(), (std::vector<std::string>{"B: Five", "A: Six"}));
  // close() must close every port the setup opened.
  input->close();
  EXPECT_FALSE(udp.is_open(c0));
  EXPECT_FALSE(udp.is_open(r1));
}

TEST(RtpInputSetupTest, FailedPortRemovesThoseAlreadyRegistered) {
  test::UdpTestContext context;
  UDPSocketManager& udp = context.udp;
  const int good = test::free_udp_port();
  auto ch = std::make_shared<FakeChannel>(
      "ms",
      Json{{"radio_channels", {{{"name", "A"}, {"console_port", good}, {"radio_port", 70000}}}}});
  // 70000 is above the highest UDP port, 65535, so setup throws, and the console port already
  // opened must be closed again.
  EXPECT_THROW(make_rtp_input(*ch, context.strand, context.services), std::invalid_argument);
  EXPECT_FALSE(udp.is_open(good));
}

}  // namespace
}  // namespace vemo
