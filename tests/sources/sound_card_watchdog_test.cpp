// A capture device that stays open but stops delivering is noticed after 2 s
// on the injected clock, logged, and opened again; one that delivers is left
// alone however long it runs.
#include <gtest/gtest.h>

#include <thread>

#include "audio/fake_vox_channel.h"
#include "base/config_store.h"
#include "base/event_loop.h"
#include "sources/sound_card_input.h"
#include "sources/source_services.h"
#include "support/fake_audio_system.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace vemo {
namespace {

using test::wait_until;

// Sets up one PTT channel, ch1, whose input device (id 0, named Mic) is offered by the fake audio
// system. It then runs capture_loop on its own thread with a stop token, so the watchdog measures
// time only on clock_.
class SoundCardWatchdogTest : public ::testing::Test {
 protected:
  SoundCardWatchdogTest() : config_(dir_.path() / "config.json"), ch_(config_, "ch1") {
    audio_.add_device("Mic", 1, 0);
    config_.replace({{"channels",
                      {{"ch1", {{"mode", "PTT"}, {"input_device", {{"id", 0}, {"name", "Mic"}}}}}}}});
    input_ = std::make_unique<SoundCardInput>(ch_, services_, loop_.executor());
    ch_.set_connected(true);
    capture_ = std::jthread([this](std::stop_token s) { input_->capture_loop(s); });
  }
  // The channel is disconnected and the jthread reset, which requests stop and joins, before the
  // input is closed. This way the capture loop has finished with input_ when close runs; the event
  // loop is stopped last.
  ~SoundCardWatchdogTest() override {
    ch_.set_connected(false);
    capture_ = {};
    input_->close();
    loop_.stop();
    loop_.join();
  }

  // Empties the queue, then waits for the next chunk read; returns its first sample.
  std::optional<std::int16_t> next_chunk() {
    input_->audio_queue().clear();
    std::optional<std::int16_t> first;
    // pop_for with a zero wait only polls, so wait_until keeps retrying until a chunk has arrived.
    wait_until([&] {
      auto item = input_->audio_queue().pop_for(std::chrono::milliseconds(0), {});
      if (item) first = item->samples.at(0);
      return item.has_value();
    });
    return first;
  }

  test::LogCapture log;  // before the capture thread starts logging
  test::TempDir dir_;
  ConfigStore config_;
  test::ManualClock clock_;
  test::FakeAudioSystem audio_;
  EventLoop loop_{1};
  // Members are built in declaration order, so config_, clock_ and audio_ exist before services_,
  // and services_ and ch_ before input_. The manual clock given here is the one the watchdog
  // reads, so clock_.advance alone decides when two seconds have passed.
  SourceServices services_{config_, nullptr, &audio_, nullptr, &clock_};
  test::FakeVoxChannel ch_;
  std::unique_ptr<SoundCardInput> input_;
  std::jthread capture_;
};

TEST_F(SoundCardWatchdogTest, StreamThatStopsDeliveringIsReopenedAfterTwoSeconds) {
  ASSERT_TRUE(next_chunk());
  // Each round stalls the stream. After 1.9 s the abort count still equals the earlier rounds'
  // count. Another 0.2 s brings the silence to 2.1 s, which causes one more abort, one more close
  // and one more open, so there are round + 1 opens in all.
  for (int round = 1; round <= 2; ++round) {
    audio_.stall_open_inputs();
    clock_.advance(1.9);
    EXPECT_EQ(audio_.stream_aborts(), round - 1);
    clock_.advance(0.2);
    ASSERT_TRUE(wait_until([&] { return input_->reopen_count() == round; }));
    EXPECT_EQ(audio_.opens().size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(audio_.stream_aborts(), round);
    EXPECT_EQ(audio_.stream_closes(), round);
    // The new stream delivers.
    audio_.push_input(std::vector<std::int16_t>(960, static_cast<std::int16_t>(700 + round)));
    ASSERT_TRUE(wait_until([&] { return next_chunk() == 700 + round; }));
  }
  EXPECT_EQ(log.count("No audio from the input device of channel ch1 for 2 s; reopening it"), 2);
  EXPECT_EQ(log.count("Error in capture loop"), 0);
}

TEST_F(SoundCardWatchdogTest, StreamThatDeliversIsNeverReopened) {
  // Ten half-second steps span 5 s in all. Each gap between chunks is only 0.5 s, under the 2 s
  // limit, so the single original open remains.
  for (int step = 0; step < 10; ++step) {
    ASSERT_TRUE(next_chunk());
    clock_.advance(0.5);
  }
  ASSERT_TRUE(next_chunk());
  EXPECT_EQ(audio_.opens().size(), 1u);
  EXPECT_EQ(audio_.stream_aborts(), 0);
  EXPECT_EQ(input_->reopen_count(), 0);
}

}  // namespace
}  // namespace vemo
