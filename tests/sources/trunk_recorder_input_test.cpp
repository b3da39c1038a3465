/*
 * Checks how a trunk-recorder simplestream input turns datagrams into transmissions on a channel.
 * The first fixture calls on_datagram and on_silence directly and reads the FakeChannel's recorded
 * start, send and stop events. The second goes through real loopback sockets and a
 * UDPSocketManager whose clock the test advances. Across the tests, audio leaves in 480-sample
 * pieces (60 ms at 8 kHz), and a remainder waits for the next block or is padded when the call
 * ends. 16 kHz input is resampled to 8 kHz, talkgroups outside the list are ignored, and scan_mode
 * decides whether a higher-priority talkgroup may take over.
 */
#include "sources/trunk_recorder_input.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "datagrams.h"
#include "fake_channel.h"
#include "udp_test_context.h"
#include "sources/udp_socket_manager.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::FakeChannel;
using Kind = test::TxEvent::Kind;
using namespace std::chrono_literals;

// The input on its own, fed by direct calls.
class TrunkRecorderInputTest : public ::testing::Test {
 protected:
  // Builds a fresh input for port 5000 and makes it the channel's input. Calling make again
  // replaces the earlier input, while ch and its recorded events remain.
  void make(Json talkgroups, std::optional<std::string> scan_mode = std::nullopt) {
    input = std::make_shared<TrunkRecorderInput>(ch, nullptr, 5000, std::move(talkgroups),
                                                 std::move(scan_mode));
    ch.set_input(input.get());
  }
  // The port must match the 5000 given to make.
  void feed(const test::Bytes& d) { input->on_datagram(5000, d); }

  FakeChannel ch{"tr"};
  std::shared_ptr<TrunkRecorderInput> input;
};

// Sum of the sent piece lengths.
std::size_t total(const std::vector<std::size_t>& lengths) {
  return std::accumulate(lengths.begin(), lengths.end(), std::size_t{0});
}

TEST_F(TrunkRecorderInputTest, CallIsOneTransmissionNamedByTheUnitInSixtyMsPieces) {
  // 1440 samples are exactly three 480-sample pieces, so nothing is left to pad when the call
  // ends. The started source is the unit number from call_start.
  make(Json::array({100}));
  feed(test::call_start(100, 1234));
  feed(test::audio_block(100, test::tone(1440)));
  feed(test::call_end(100));
  EXPECT_EQ(ch.kinds(),
            (std::vector<Kind>{Kind::kStart, Kind::kSend, Kind::kSend, Kind::kSend, Kind::kStop}));
  EXPECT_EQ(ch.started_sources(), std::vector<std::string>{"1234"});
  EXPECT_EQ(ch.sent_lengths(), (std::vector<std::size_t>{480, 480, 480}));
  EXPECT_FALSE(ch.call_state().current_talkgroup());
  EXPECT_GT(input->last_active_time(), 0);
}

TEST_F(TrunkRecorderInputTest, ShortAndRaggedBlocksAreCarriedAndTheRestPaddedAtCallEnd) {
  make(Json::array({100}));
  feed(test::call_start(100, 7));
  // 60 ms exactly, then 10 ms, then 70 ms, then a 10-sample block: 1210 samples in all.
  for (std::size_t n : {480u, 80u, 560u, 90u}) feed(test::audio_block(100, test::tone(n)));
  // After 1210 samples only two full pieces are out; the remaining 250 wait because they do not
  // fill a piece.
  EXPECT_EQ(ch.sent_lengths(), (std::vector<std::size_t>{480, 480}));
  feed(test::call_end(100));
  // 1210 = 2 x 480 + 250; the 250 go out padded to 40 ms (320 samples), before the stop.
  EXPECT_EQ(ch.sent_lengths(), (std::vector<std::size_t>{480, 480, 320}));
  EXPECT_EQ(ch.kinds().back(), Kind::kStop);
  // The events are start, send, send, send, so index 3 is the padded piece: its audio ends at
  // index 249 and zeros follow. Padding goes up to the next multiple of 160 samples, 250 to 320
  // here, just as 20 and 120 become 160 in later tests.
  const auto last = ch.events()[3].samples;
  EXPECT_NE(last[249], 0);
  EXPECT_EQ(last[250], 0);
}

TEST_F(TrunkRecorderInputTest, SixteenKilohertzFeedIsResampledToTruePitchAndLength) {
  make(Json::array({100}));
  feed(test::call_start(100, 7));
  // One second at 16 kHz in 100 ms blocks of a 1 kHz tone.
  const auto second = test::tone(16000, 16000, 1000);
  for (std::size_t i = 0; i < 16000; i += 1600) {
    feed(test::audio_block(100, std::span(second).subspan(i, 1600), 16000));
  }
  feed(test::call_end(100));
  const auto lengths = ch.sent_lengths();
  // Every piece is 60, 40 or 20 ms long. The 8000 resampled samples plus less than one piece of
  // padding give the bounds below.
  for (std::size_t n : lengths) EXPECT_TRUE(n == 480 || n == 320 || n == 160) << n;
  // 8000 samples of audio (plus padding below one piece), not 16000.
  EXPECT_GE(total(lengths), 8000u);
  EXPECT_LT(total(lengths), 8000u + 480u);
  // Pitch: count rising zero crossings in the middle of the second (1 kHz at 8 kHz).
  std::vector<std::int16_t> out;
  for (const auto& e : ch.events()) out.insert(out.end(), e.samples.begin(), e.samples.end());
  int crossings = 0;
  // Samples 2000 to 5999 are 4000 samples, half a second at 8 kHz. A 1 kHz tone rises through zero
  // once per cycle, so about 500 crossings show the pitch was kept.
  for (std::size_t i = 2000; i < 6000; ++i) crossings += out[i - 1] < 0 && out[i] >= 0;
  EXPECT_NEAR(crossings, 500, 5);  // 0.5 s of a 1 kHz tone
}

TEST_F(TrunkRecorderInputTest, DatagramWithoutEventCarryingAudioIsAudio) {
  make(Json::array({100}));
  feed(test::call_start(100, 7));
  // The datagram has no event field but carries samples and a sample rate, so its 960 samples go
  // out as two pieces.
  feed(test::simplestream(Json{{"talkgroup", 100}, {"audio_sample_rate", 8000}}, test::tone(960)));
  EXPECT_EQ(ch.sent_lengths(), (std::vector<std::size_t>{480, 480}));
}

TEST_F(TrunkRecorderInputTest, OtherTalkgroupsAreIgnored) {
  make(Json::array({100}));
  // Talkgroup 200 is not in the list. The later call_start gives talkgroup 100 as the string
  // "100", which does not match the number 100 either, so no event is recorded.
  feed(test::call_start(200, 1));
  feed(test::audio_block(200, test::tone(960)));
  feed(test::simplestream(Json{{"event", "call_start"}, {"talkgroup", "100"}, {"src", 1}}));
  EXPECT_TRUE(ch.events().empty());
  EXPECT_FALSE(ch.call_state().current_talkgroup());
}

TEST_F(TrunkRecorderInputTest, PriorityModeLetsAnEarlierTalkgroupTakeOver) {
  // In priority mode the earlier position in the list wins. 100 precedes 200, so audio on 100
  // replaces the running 200 call. The 200 audio that follows is dropped, leaving only the single
  // 480-sample piece from talkgroup 100.
  make(Json::array({100, 200}), "priority");
  feed(test::call_start(200, 2));
  EXPECT_EQ(ch.call_state().current_talkgroup(), 200);
  feed(test::audio_block(100, test::tone(480), 8000, 1));
  EXPECT_EQ(ch.call_state().current_talkgroup(), 100);
  feed(test::audio_block(200, test::tone(480), 8000, 2));
  EXPECT_EQ(ch.call_state().current_talkgroup(), 100);
  EXPECT_EQ(ch.sent_lengths(), std::vector<std::size_t>{480});
}

TEST_F(TrunkRecorderInputTest, ScanModeHoldsTheFirstTalkgroup) {
  // Both "scan" and an unrecognized mode keep the talkgroup that started first. call_state is
  // cleared each round because ch outlives the inputs that make replaces.
  for (auto mode : {std::optional<std::string>("scan"), std::optional<std::string>("other")}) {
    make(Json::array({100, 200}), mode);
    ch.call_state().clear();
    feed(test::call_start(200, 2));
    feed(test::audio_block(100, test::tone(480), 8000, 1));
    EXPECT_EQ(ch.call_state().current_talkgroup(), 200);
  }
}

TEST_F(TrunkRecorderInputTest, SourceTextFollowsTheScanMode) {
  struct Case {
    std::optional<std::string> scan_mode;
    Json extra;
    std::string expected;
  };
  // Without a scan mode the source text is the unit. With "scan" it is the patched talkgroup tags
  // joined by ", ", then a blank, then the unit, so an empty tag list leaves a leading blank.
  const std::vector<Case> cases = {
      {std::nullopt, Json::object(), "1234"},
      {"scan", {{"patched_talkgroup_tags", {"A", "B"}}}, "A, B 1234"},
      {"scan", {{"patched_talkgroup_tags", Json::array()}}, " 1234"},
      {"scan", Json::object(), "0"},  // empty text: the channel's default name
  };
  for (const Case& c : cases) {
    make(Json::array({100, 200}), c.scan_mode);
    ch.clear_events();
    Json md = {{"event", "call_start"}, {"talkgroup", 100}, {"src", 1234}};
    md.update(c.extra);
    feed(test::simplestream(md));
    EXPECT_EQ(ch.started_sources(), std::vector<std::string>{c.expected});
    feed(test::call_end(100));
  }
}

TEST_F(TrunkRecorderInputTest, CallStartOfAnotherUnitEndsTheRunningTransmission) {
  make(Json::array({100}));
  feed(test::call_start(100, 1));
  feed(test::audio_block(100, test::tone(500)));  // 20 samples held
  // A call_start from another unit on the same talkgroup flushes the 20 held samples padded to
  // 160. It then stops the transmission and starts again under unit 2.
  feed(test::call_start(100, 2));
  EXPECT_EQ(ch.kinds(),
            (std::vector<Kind>{Kind::kStart, Kind::kSend, Kind::kSend, Kind::kStop, Kind::kStart}));
  EXPECT_EQ(ch.sent_lengths(), (std::vector<std::size_t>{480, 160}));
  EXPECT_EQ(ch.started_sources(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(TrunkRecorderInputTest, UnitMinusOneKeepsTheSourceAndStillStarts) {
  make(Json::array({100}));
  // Unit -1 still starts a transmission, with source text "0", and leaves no current source in the
  // call state.
  feed(test::call_start(100, -1));
  EXPECT_EQ(ch.started_sources(), std::vector<std::string>{"0"});
  EXPECT_FALSE(ch.call_state().current_source());
}

TEST_F(TrunkRecorderInputTest, HeldAudioIsDroppedWhenNoTransmissionCanCarryIt) {
  make(Json::array({100}));
  // While disconnected, 100 samples are held. Clearing the call state and reconnecting discards
  // them, so the new call sends only its own 480 samples rather than 580.
  ch.set_connected(false);
  feed(test::audio_block(100, test::tone(100)));
  ch.call_state().clear();  // as the silence rule does
  ch.set_connected(true);
  feed(test::call_start(100, 5));
  feed(test::audio_block(100, test::tone(480)));
  EXPECT_EQ(ch.sent_lengths(), std::vector<std::size_t>{480});
}

TEST_F(TrunkRecorderInputTest, FailuresAreContained) {
  make(Json::array({100}));
  // A two-byte datagram, a sample rate of 0 and a call_start without src each fail inside
  // on_datagram. None of them escapes feed or sends anything.
  feed(test::Bytes{1, 2});
  feed(test::simplestream(Json{{"event", "audio"}, {"talkgroup", 100}, {"audio_sample_rate", 0}},
                          test::tone(480)));
  feed(test::simplestream(Json{{"event", "call_start"}, {"talkgroup", 100}}));
  EXPECT_TRUE(ch.events().empty());
  // What changed before a failure stays changed.
  EXPECT_EQ(ch.call_state().current_talkgroup(), 100);
}

TEST(IsHigherPriorityTest, ComparesFirstOccurrences) {
  // Priority is the index of a talkgroup's first occurrence, so the repeated 100 keeps index 0.
  // Equal talkgroups are not higher, and a talkgroup missing from the list neither outranks nor is
  // outranked.
  const Json lst = {100, 200, 100, 300};
  EXPECT_TRUE(is_higher_priority(lst, 100, 200));
  EXPECT_FALSE(is_higher_priority(lst, 200, 100));
  EXPECT_TRUE(is_higher_priority(lst, 100, 300));
  EXPECT_FALSE(is_higher_priority(lst, 100, 100));
  EXPECT_FALSE(is_higher_priority(lst, 400, 100));
  EXPECT_FALSE(is_higher_priority(lst, 100, 400));
}

TEST_F(TrunkRecorderInputTest, SilenceEndsAFollowedCallOnceAndLeavesAnIdleChannelAlone) {
  make(Json::array({100}));
  input->on_silence(5000);  // no call followed: nothing to end
  EXPECT_TRUE(ch.events().empty());
  feed(test::call_start(100, 42));
  // 600 samples send one 480-sample piece and hold 120.
  feed(test::audio_block(100, test::tone(600)));
  test::LogCapture log;
  input->on_silence(5000);
  // The second silence finds no call to end, so the timeout is logged once and nothing more is
  // sent.
  input->on_silence(5000);
  EXPECT_FALSE(ch.call_state().current_talkgroup());
  EXPECT_FALSE(ch.is_transmitting());
  // The 120 held samples went out, padded to 20 ms, before the stop.
  EXPECT_EQ(ch.sent_lengths(), (std::vector<std::size_t>{480, 160}));
  EXPECT_EQ(ch.kinds().back(), Kind::kStop);
  EXPECT_EQ(log.count("Channel tr timed out - no UDP packets received for 0.5 seconds"), 1);
}

// Through real sockets and the manager, on its manual clock.
class TrunkRecorderUdpTest : public ::testing::Test {
 protected:
  // make_trunk_recorder_input takes its port and talkgroups from the FakeChannel's settings and
  // listens on that port through context.udp.
  std::shared_ptr<InputSource> make(FakeChannel& ch) {
    auto input = make_trunk_recorder_input(ch, context.strand, context.services);
    ch.set_input(input.get());
    return input;
  }
  test::UdpTestContext context;
  UDPSocketManager& udp = context.udp;
  test::LoopbackSender sender;
};

TEST_F(TrunkRecorderUdpTest, SilenceOfThePortEndsTheCall) {
  const int port = test::free_udp_port();
  auto ch = std::make_shared<FakeChannel>("tr", Json{{"port", port}, {"talkgroups", {100}}});
  auto input = make(*ch);
  // handled counts the datagrams the manager has processed, so waiting for two makes sure both
  // reached the input before the silence.
  ASSERT_TRUE(sender.send(port, test::call_start(100, 42)));
  ASSERT_TRUE(sender.send(port, test::audio_block(100, test::tone(600))));
  ASSERT_TRUE(test::wait_until([&] { return udp.handled(port) >= 2; }));
  EXPECT_TRUE(ch->is_transmitting());
  // pass_silence moves the manager's clock past its silence timeout, which ends the call: 600
  // samples leave as 480 plus 120 padded to 160.
  context.pass_silence();
  ASSERT_TRUE(test::wait_until([&] { return !ch->is_transmitting(); }));
  EXPECT_FALSE(ch->call_state().current_talkgroup());
  EXPECT_EQ(ch->sent_lengths(), (std::vector<std::size_t>{480, 160}));
  // Closing the only input on the port closes the socket.
  input->close();
  EXPECT_FALSE(udp.is_open(port));
}

TEST_F(TrunkRecorderUdpTest, TwoChannelsShareThePortAndTheDefaultIs5000) {
  const int port = test::free_udp_port();
  auto a = std::make_shared<FakeChannel>("a", Json{{"port", port}, {"talkgroups", {100}}});
  auto b = std::make_shared<FakeChannel>("b", Json{{"port", port}, {"talkgroups", {200}}});
  auto ia = make(*a);
  auto ib = make(*b);
  // Talkgroup 200 is only in b's list, so a's input records nothing for this datagram.
  ASSERT_TRUE(sender.send(port, test::call_start(200, 9)));
  ASSERT_TRUE(test::wait_until([&] { return udp.handled(port) >= 1; }));
  EXPECT_TRUE(a->events().empty());
  EXPECT_EQ(b->started_sources(), std::vector<std::string>{"9"});
  // Closing twice is harmless, and the port stays open while b still listens.
  ia->close();
  ia->close();
  EXPECT_TRUE(udp.is_open(port));
  ib->close();
  EXPECT_FALSE(udp.is_open(port));

  // Without a port setting the input uses 5000. If that port is already taken on this machine,
  // make throws and the manager holds nothing on 5000.
  auto c = std::make_shared<FakeChannel>("c", Json{{"talkgroups", {100}}});
  try {
    auto ic = make(*c);
    EXPECT_TRUE(udp.is_open(5000));
    ic->close();
  } catch (const std::exception&) {
    // Port 5000 is someone else's on this machine; the default was still taken.
    EXPECT_FALSE(udp.is_open(5000));
  }
}

}  // namespace
}  // namespace vemo
