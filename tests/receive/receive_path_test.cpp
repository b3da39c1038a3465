// The threaded receive path: the connection never waits for playback, drops
// are counted, and keying races end with the radio released.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "receive/receive_path.h"
#include "receive_fixture.h"
#include "support/log_capture.h"

namespace vemo {
namespace {

using test::ReceiveWorld;
using test::Sender;

// A HID whose writes wait until opened, to hold the playback thread.
class GateHid final : public Hid {
 public:
  std::optional<std::string> write_report(std::uint16_t, std::uint16_t, std::span<const std::uint8_t>) override {
    std::unique_lock l(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    return std::nullopt;
  }
  void wait_entered() {
    std::unique_lock l(mutex_);
    cv_.wait(l, [&] { return entered_; });
  }
  void open() {
    std::lock_guard l(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards the flags
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

TEST(ReceivePath, TheConnectionNeverWaitsForPlaybackAndDropsAreCounted) {
  ReceiveWorld w(test::gpio_record());
  GateHid gate;
  auto ctx = w.context();
  ctx.hid = &gate;
  test::LogCapture log;
  ReceivePath rx(ctx);
  Sender a(1, 100);
  auto packet = a.packet();
  rx.on_audio(packet);
  gate.wait_entered();  // the playback thread now hangs in the keying write
  const std::size_t sent = ReceivePath::kQueueCapacity + 300;
  for (std::size_t i = 0; i < sent; ++i) rx.on_audio(packet);
  EXPECT_EQ(rx.dropped(), 300u);
  EXPECT_EQ(log.count("Channel ch1: playback is behind; dropping received audio"), 1);
  gate.open();
  rx.flush();
  EXPECT_EQ(w.audio_writes().size(), ReceivePath::kQueueCapacity + 1);
  rx.on_audio(packet);
  rx.flush();
  EXPECT_EQ(log.count("Channel ch1: playback caught up after dropping 300 received messages (300 in all)"), 1);
  rx.close();
}

// Packets that keep arriving while the playback thread is held up (a slow
// stream or keying write) are no silence: the RX time-out counts from their
// arrival, not from when the thread gets to them.
TEST(ReceivePath, PacketsQueuedBehindASlowWriteDoNotTimeOut) {
  ReceiveWorld w(test::gpio_record());
  GateHid gate;
  auto ctx = w.context();
  ctx.hid = &gate;
  test::LogCapture log;
  ReceivePath rx(ctx);
  Sender a(1, 100);
  rx.on_audio(a.packet());
  gate.wait_entered();
  for (int i = 0; i < 33; ++i) {  // two seconds of arrivals, one per 60 ms
    w.clock.advance(0.06);
    rx.on_audio(a.packet());
  }
  gate.open();
  rx.flush();
  EXPECT_FALSE(log.any_starts_with("RX audio timeout on channel ch1"));
  EXPECT_EQ(w.audio_writes().size(), 34u);
  EXPECT_EQ(w.audio.opens().size(), 1u);  // one player all along
  rx.close();
}

TEST(ReceivePath, MalformedControlFailsTowardTheCallerAndChangesNothing) {
  ReceiveWorld w;
  ReceivePath rx(w.context());
  Json bad = Sender(1, 2).control("tx_start", "ch1", "A");
  bad.erase("clientRandomId");
  EXPECT_THROW(rx.on_control(bad), std::invalid_argument);
  rx.flush();
  Json state;
  rx.add_state(state);
  EXPECT_EQ(state["audio_players"], Json::object());
  EXPECT_EQ(state["last_audio_time"], 0.0);
  EXPECT_FALSE(state.contains("lastRxTimestamp"));
}

TEST(ReceivePath, StateRecordCarriesTheRxFields) {
  ReceiveWorld w(test::gpio_record());
  ReceivePath rx(w.context());
  Sender a(1, 100), b(2, 200);
  rx.on_control(a.control("tx_start", "ch1", "Alice"));
  rx.on_audio(b.packet());
  rx.flush();
  Json state;
  rx.add_state(state);
  EXPECT_EQ(state["audio_players"], (Json{{"1:ch1:100", nullptr}, {"2:ch1:200", nullptr}}));
  EXPECT_EQ(state["last_audio_time"], w.clock.now());
  EXPECT_EQ(state["lastRxTimestamp"], w.clock.now());
  EXPECT_EQ(state["radio_ptt_status"], true);
  EXPECT_EQ(state.dump(), Json::parse(state.dump()).dump());  // plain data only
}

TEST(ReceivePath, TimeoutOnTheInjectedClockRemovesPlayers) {
  ReceiveWorld w(test::gpio_record());
  ReceivePath rx(w.context());
  Sender a(1, 100);
  rx.on_control(a.control("tx_start", "ch1", "Alice"));
  rx.on_audio(a.packet());
  rx.flush();
  w.clock.advance(0.8);
  rx.check_timeout_now();
  rx.flush();
  Json state;
  rx.add_state(state);
  EXPECT_EQ(state["audio_players"], Json::object());
  EXPECT_EQ(state["radio_ptt_status"], false);
  EXPECT_EQ(w.hid.levels(), (std::vector<int>{1, 0}));
  EXPECT_EQ(w.recorder.sender_names(), (std::vector<std::string>{"RX: Alice", ""}));
}

// Packets, time-outs and connection changes race from three threads; the
// radio is keyed at most once per release, and once the traffic ends it is
// released and stays so after cleanup.
TEST(ReceivePath, KeyingRaceNeverLeavesTheRadioKeyed) {
  ReceiveWorld w(test::gpio_record());
  auto rx = std::make_unique<ReceivePath>(w.context());
  Sender a(1, 100), b(2, 200);
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < 50; ++i) packets.push_back(i % 2 ? a.packet() : b.packet());
  {
    std::jthread sender([&] {
      for (int round = 0; round < 20; ++round) {
        rx->on_control(a.control("tx_start", "ch1", "Alice"));
        for (const auto& p : packets) rx->on_audio(p);
        rx->on_control(a.control("tx_end", "ch1", "Alice"));
      }
    });
    std::jthread timer([&] {
      for (int i = 0; i < 200; ++i) {
        w.clock.advance(1);
        rx->check_timeout_now();
      }
    });
    std::jthread link([&] {
      for (int i = 0; i < 50; ++i) rx->on_connection_change();
    });
  }
  rx->flush();
  w.clock.advance(1);
  rx->check_timeout_now();
  rx->flush();
  EXPECT_FALSE(rx->radio_ptt_status());
  auto levels = w.hid.levels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.back(), 0);
  for (std::size_t i = 1; i < levels.size(); ++i) {
    EXPECT_FALSE(levels[i] == 1 && levels[i - 1] == 1) << "keyed twice at " << i;
  }
  const auto before_close = levels.size();
  rx->on_audio(packets[0]);  // a late packet queued right before cleanup
  rx->close();
  rx->on_audio(packets[0]);  // and one after
  rx.reset();
  levels = w.hid.levels();
  EXPECT_EQ(levels.back(), 0);
  EXPECT_LE(levels.size(), before_close + 2);
}

}  // namespace
}  // namespace vemo
