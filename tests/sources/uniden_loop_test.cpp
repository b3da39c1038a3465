// The scanner-gated transmit loop with a fake channel, a manual clock and a
// status set by hand.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/manual_clock.h"
#include "base/page_link.h"
#include "fake_channel.h"
#include "support/wait.h"
#include "sources/uniden_loop.h"

namespace vemo {
namespace {

using test::FakeChannel;
using test::TxEvent;
using Kind = TxEvent::Kind;

// A scanner status set by the test. set() copies it into a fresh shared_ptr, and nullopt clears it
// to null, which is what the loop sees as having no status.
class HandSetStatus final : public ScannerStatusSource {
 public:
  void set(std::optional<ScannerStatus> status) {
    std::lock_guard l(mutex_);
    status_ = status ? std::make_shared<const ScannerStatus>(*status) : nullptr;
  }
  std::shared_ptr<const ScannerStatus> current_status() const override {
    std::lock_guard l(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;  // guards status_
  std::shared_ptr<const ScannerStatus> status_;
};

// The loop is expected to start the transmission named "Fire Dispatch E12 ", with a trailing
// space, from the department, talkgroup and unit names.
ScannerStatus status(const std::string& mute) {
  return {{"Property", {{"Mute", mute}}},
          {"Department", {{"Name", "Fire"}}},
          {"TGID", {{"Name", "Dispatch"}, {"TGID", "100"}}},
          {"UnitID", {{"Name", "E12"}}}};
}

class UnidenLoopTest : public ::testing::Test {
 protected:
  UnidenLoopTest() {
    ch_.set_clock(&clock_);
    Json params = {{"port", "AUTO"},
                   {"send_department_name", true},
                   {"send_channel_name", true},
                   {"send_uid", true}};
    Json rdc = {{"type", "Uniden"}, {"params", params}};
    ch_.set_config(Json{{"mode", "Uniden"}, {"radio_data_connection", rdc}});
    // Records every page call as [function, args], so tests can compare the whole sequence to a
    // list.
    page_.set_transport([this](std::string_view function, const Json& args) {
      page_calls_.push_back(Json::array({std::string(function), args}));
    });
    page_.heartbeat();
  }

  void chunk(std::int16_t tag) {
    // All 960 samples carry the tag, so the first sample of a sent packet shows which chunk it
    // came from. The assertion fails if the 100-slot queue stays full for 10 ms.
    ASSERT_TRUE(queue_.push_for(AudioItem{std::vector<std::int16_t>(960, tag), 42.0},
                                std::chrono::milliseconds(10)));
  }
  void pass() {
    loop_.pass(stop_.get_token());
    // 60 ms between passes keeps pacing from holding the next chunk back.
    clock_.advance(0.06);
  }

  test::ManualClock clock_;
  FakeChannel ch_{"ch1"};
  BoundedQueue<AudioItem> queue_{100};
  HandSetStatus scanner_;
  PageLink page_{true, clock_};
  std::vector<Json> page_calls_;
  std::vector<double> pauses_;
  std::stop_source stop_;
  // The pause callback records the requested seconds instead of sleeping.
  UnidenLoop loop_{ch_, queue_, &scanner_, page_,
                   [this](std::stop_token, double s) { pauses_.push_back(s); }};
};

TEST_F(UnidenLoopTest, UnmutedPeriodIsOneTransmissionNamedAfterTheScanner) {
  scanner_.set(status("Mute"));
  // Chunk 1 comes while muted and is expected to be dropped, not sent.
  chunk(1);
  pass();
  scanner_.set(status("Unmute"));
  for (std::int16_t tag : {2, 3, 4}) {
    chunk(tag);
    pass();
  }
  scanner_.set(status("Mute"));
  // Chunk 5 comes after the mute returns. It ends the transmission and is not sent.
  chunk(5);
  pass();
  EXPECT_EQ(ch_.kinds(), (std::vector<Kind>{Kind::kStart, Kind::kSend, Kind::kSend, Kind::kSend, Kind::kStop}));
  EXPECT_EQ(ch_.started_sources(), (std::vector<std::string>{"Fire Dispatch E12 "}));
  std::vector<std::int16_t> sent;
  for (const TxEvent& e : ch_.events()) {
    if (e.kind == Kind::kSend) sent.push_back(e.samples.front());
  }
  EXPECT_EQ(sent, (std::vector<std::int16_t>{2, 3, 4}));
  EXPECT_EQ(ch_.levels(), 3);
  std::vector<Json> expected = {
      Json::array({"updateTxRadioSenderName", Json::array({"ch1", "TX: Fire Dispatch E12 "})}),
      Json::array({"updateTxRadioSenderName", Json::array({"ch1", ""})}),
      Json::array({"updateAudioLevel", Json::array({"ch1", "tx", 0})}),
  };
  EXPECT_EQ(page_calls_, expected);
}

TEST_F(UnidenLoopTest, PacingCountsFromTheLastPacketSent) {
  scanner_.set(status("Unmute"));
  chunk(1);
  loop_.pass(stop_.get_token());  // sent at the clock's time
  clock_.advance(0.015);
  chunk(2);
  loop_.pass(stop_.get_token());
  ASSERT_EQ(pauses_.size(), 1u);
  // The expected spacing is 40 ms from the last send. 15 ms have passed, so the requested pause is
  // 25 ms.
  EXPECT_NEAR(pauses_[0], 0.025, 1e-6);
  // While muted nothing is sent, so nothing holds the next chunks back.
  scanner_.set(status("Mute"));
  clock_.advance(0.05);
  for (int i = 0; i < 3; ++i) {
    chunk(3);
    loop_.pass(stop_.get_token());
  }
  EXPECT_EQ(pauses_.size(), 1u);
}

TEST_F(UnidenLoopTest, StatusGoneWithoutAudioStillEndsTheTransmission) {
  scanner_.set(status("Unmute"));
  chunk(1);
  pass();
  scanner_.set(std::nullopt);  // stale, unplugged or released
  // The status goes away with no chunk queued, and the transmission must still end.
  pass();                      // no chunk comes
  EXPECT_EQ(ch_.kinds(), (std::vector<Kind>{Kind::kStart, Kind::kSend, Kind::kStop}));
  EXPECT_FALSE(loop_.sending());
}

TEST_F(UnidenLoopTest, UnmutedPeriodBegunWhileDisconnectedStartsOnceConnected) {
  ch_.set_connected(false);
  scanner_.set(status("Unmute"));
  chunk(1);
  pass();
  // While disconnected the loop starts nothing, even though the scanner is unmuted.
  EXPECT_TRUE(ch_.events().empty());
  ch_.set_connected(true);
  chunk(2);
  pass();
  EXPECT_EQ(ch_.kinds(), (std::vector<Kind>{Kind::kStart, Kind::kSend}));
}

TEST_F(UnidenLoopTest, ChannelWithoutRadioDataConnectionStartsWithAnEmptyName) {
  ch_.set_config(Json{{"mode", "Uniden"}});
  scanner_.set(status("Unmute"));
  chunk(1);
  pass();
  EXPECT_EQ(ch_.started_sources(), (std::vector<std::string>{"0"}));  // the fake's empty-name marker
  // An empty name still yields the "TX: " prefix on the page.
  EXPECT_EQ(page_calls_.front(), Json::array({"updateTxRadioSenderName", Json::array({"ch1", "TX: "})}));
}

TEST_F(UnidenLoopTest, RunEndsOnStopAndClosesItsOwnTransmission) {
  scanner_.set(status("Unmute"));
  chunk(1);
  std::thread runner([this] { loop_.run(stop_.get_token()); });
  // Waits for the first send, then stops. run() must return and send its own kStop.
  ASSERT_TRUE(test::wait_until([&] { return ch_.sent_lengths().size() == 1; }));
  stop_.request_stop();
  runner.join();
  EXPECT_EQ(ch_.kinds(), (std::vector<Kind>{Kind::kStart, Kind::kSend, Kind::kStop}));
}

}  // namespace
}  // namespace vemo
