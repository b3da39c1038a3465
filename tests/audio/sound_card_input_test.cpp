/*
 * Tests SoundCardInput against a fake audio system and a fake channel that records events. The
 * fixture writes a VOX record for channel ch1 (threshold 50, one second of silence time, device
 * Mic) and lists a plain device and a pulse device. Each test rewrites keys with set or erase
 * before open builds the input. Chunks tagged by their first sample go straight into the input's
 * queue, and the transmit or capture loop runs on its own jthread. stop_threads must end that
 * thread before the recorded events, tags, levels and log lines are compared.
 */
#include "sources/sound_card_input.h"

#include <ostream>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "sources/source_services.h"
#include "base/clock.h"
#include "base/config_store.h"
#include "base/page_link.h"
#include "audio/pulse_env.h"
#include "fake_vox_channel.h"
#include "support/log_capture.h"
#include "sources/vox_gate.h"
#include "support/fake_audio_system.h"
#include "support/wait.h"
#include "support/temp_dir.h"
#include "support/param_name.h"

namespace vemo {
namespace {

using test::FakeVoxChannel;
using test::wait_until;
using Ev = FakeVoxChannel::Event;

// Reads under pulse_env_mutex, so the read cannot interleave with other code that takes that mutex
// while changing PULSE_SOURCE.
std::optional<std::string> get_env(const char* name) {
  std::lock_guard l(pulse_env_mutex());
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// An empty optional unsets the variable and a value overwrites it, both under the same mutex as
// get_env.
void put_env(const char* name, const std::optional<std::string>& value) {
  std::lock_guard l(pulse_env_mutex());
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

class SoundCardInputTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ exists before config_ uses its path, and config_
  // and audio_ exist before ctx_ refers to them.
  SoundCardInputTest()
      : config_(dir_.path() / "config.json"),
        page_(false, SystemClock::instance()),
        ctx_{config_, nullptr, &audio_},
        ch_(config_, "ch1") {
    audio_.add_device("Mic", 1, 0);
    // The pulse device's index is kept so that open cases can write -1 for it.
    pulse_id_ = audio_.add_device("pulse", 32, 32);
    audio_.pulse().set({{"Vemo Source", "vemo_src"}}, {});
    config_.replace({{"channels",
                      {{"ch1",
                        {{"mode", "VOX"},
                         {"audio_threshold", 50},
                         {"vox_silence_time", 1},
                         {"input_device", {{"id", 0}, {"name", "Mic"}}}}}}}});
  }
  // Ends both loops before input_ and the fakes they use are destroyed.
  ~SoundCardInputTest() override { stop_threads(); }

  void set(const std::string& key, Json value) {
    config_.write([&](Json& doc) { doc["channels"]["ch1"][key] = std::move(value); });
  }
  void erase(const std::string& key) {
    config_.write([&](Json& doc) { doc["channels"]["ch1"].erase(key); });
  }
  SoundCardInput& open() {
    input_ = std::make_unique<SoundCardInput>(ch_, ctx_);
    return *input_;
  }
  void start_transmit() {
    transmit_ = std::jthread([this](std::stop_token s) { input_->transmit_loop(s); });
  }
  void start_capture() {
    capture_ = std::jthread([this](std::stop_token s) { input_->capture_loop(s); });
  }
  // The connected flag is cleared first, so loops that watch the channel see it gone. Assigning an
  // empty jthread then requests stop on the old thread and joins it. After this call neither loop
  // runs, so input_ can be inspected or a loop started again.
  void stop_threads() {
    ch_.set_connected(false);
    transmit_ = {};
    capture_ = {};
  }
  // A chunk tagged by its first sample, with a given UI level.
  void queue(int tag, double level) {
    // 960 samples is one chunk as opened below, 60 ms at 16000 Hz. Only sample 0 carries the tag
    // that sent_tags is compared against.
    AudioItem item{std::vector<std::int16_t>(960, 0), level};
    item.samples[0] = static_cast<std::int16_t>(tag);
    // A zero timeout makes a full queue fail the test at once instead of blocking; the ASSERT ends
    // only this helper.
    ASSERT_TRUE(input_->audio_queue().push_for(std::move(item), std::chrono::seconds(0)));
  }
  bool wait_for_stop() {
    return wait_until([&] { return ch_.has_event(Ev::kStop); });
  }

  test::TempDir dir_;
  ConfigStore config_;
  PageLink page_;
  test::FakeAudioSystem audio_;
  SourceServices ctx_;
  FakeVoxChannel ch_;
  int pulse_id_ = 0;
  std::unique_ptr<SoundCardInput> input_;
  std::jthread transmit_, capture_;
};

// One open scenario: the input_device record to write (id -1 means the pulse device) and
// PULSE_SOURCE before open. It also holds the device the fake should open (nullopt for the default
// input, -1 for pulse) and the PULSE_SOURCE value seen during the open (nullopt when open must
// leave it alone).
struct OpenCase {
  const char* what;
  Json device;
  std::optional<std::string> env_before;
  std::optional<int> opened_on;
  std::optional<std::string> env_at_open;
};
// Shown by the test runner for a failing case.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.what; }

class OpenTest : public SoundCardInputTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, OpensOnTheResolvedDeviceWithTheSourceSelectedAndRestored) {
  const OpenCase& c = GetParam();
  Json device = c.device;
  // The case table cannot know pulse_id_, so -1 is swapped for it here and in the expected device.
  if (device.contains("id") && device["id"] == -1) device["id"] = pulse_id_;
  set("input_device", device);
  put_env("PULSE_SOURCE", c.env_before);
  test::LogCapture log;

  open();

  auto opens = audio_.opens();
  ASSERT_EQ(opens.size(), 1u) << c.what;
  std::optional<int> expected_device = c.opened_on;
  if (expected_device == -1) expected_device = pulse_id_;
  EXPECT_EQ(opens[0].device, expected_device) << c.what;
  EXPECT_EQ(opens[0].rate, 16000);
  EXPECT_EQ(opens[0].frames, 960);
  EXPECT_EQ(opens[0].pulse_env, c.env_at_open) << c.what;
  // After open the variable is back to its earlier state, whether set or unset.
  EXPECT_EQ(get_env("PULSE_SOURCE"), c.env_before) << c.what;
  // A log line is expected only when open actually changed the variable.
  if (c.env_at_open && c.env_at_open != c.env_before) {
    EXPECT_TRUE(log.contains("PULSE_SOURCE " + *c.env_at_open)) << c.what;
  }
  // Unset so later tests start without it.
  put_env("PULSE_SOURCE", std::nullopt);
}

// Both pulse-default cases open with @DEFAULT_SOURCE@, whether pulse_source_name is null or
// absent. A named source is set and the earlier value restored. A plain device leaves the variable
// untouched, and an id the fake does not list opens the default input.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenTest,
    ::testing::Values(
        OpenCase{"pulse default: the server's default source, unset again",
                 {{"id", -1}, {"name", "pulse - default"}, {"pulse_source_name", nullptr}},
                 std::nullopt, -1, "@DEFAULT_SOURCE@"},
        OpenCase{"pulse default without the key",
                 {{"id", -1}, {"name", "pulse - default"}},
                 std::nullopt, -1, "@DEFAULT_SOURCE@"},
        OpenCase{"named pulse source, old value restored",
                 {{"id", -1}, {"name", "pulse - vemo_src"}, {"pulse_source_name", "vemo_src"}},
                 "earlier", -1, "vemo_src"},
        OpenCase{"plain device", {{"id", 0}, {"name", "Mic"}}, std::nullopt, 0, std::nullopt},
        OpenCase{"device no longer listed: default input",
                 {{"id", 4}, {"name", "Gone"}}, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return test::param_name(info.param.what); });

// A failed open in the fake surfaces as AudioError from the constructor, so input_ is never set.
TEST_F(SoundCardInputTest, FailedOpenFailsTheConstruction) {
  audio_.set_fail_open(true);
  EXPECT_THROW(open(), AudioError);
}

// A silence time and the number of quiet chunks VoxGate turns it into. The table matches rounding
// up to whole 60 ms chunks: 1 s / 0.06 = 16.7 gives 17, 0.6 s gives 10, and zero or negative times
// give none.
struct HangCase {
  double vox_silence_time;
  int quiet_counts;
};
// Shown by the test runner for a failing case.
void PrintTo(const HangCase& c, std::ostream* os) { *os << "vox_silence_time " << c.vox_silence_time; }

class VoxHangTest : public SoundCardInputTest, public ::testing::WithParamInterface<HangCase> {};

// A transmission carries the loud chunk and every quiet chunk but the one that
// reaches the limit: as many chunks as the limit (none for a limit of 0).
TEST_P(VoxHangTest, TransmissionEndsAfterTheQuietCountLimit) {
  const HangCase& c = GetParam();
  EXPECT_EQ(VoxGate::hang_chunks(c.vox_silence_time), c.quiet_counts);
  set("vox_silence_time", c.vox_silence_time);
  open();
  queue(1, 80);
  // Five chunks beyond the limit keep the queue from running empty, so the stop comes from the
  // quiet count and not from waiting on an empty queue.
  for (int i = 0; i < c.quiet_counts + 5; ++i) queue(100 + i, 10);
  start_transmit();
  ASSERT_TRUE(wait_for_stop());
  stop_threads();

  // For the 1 s case the events are start, tag 1, tags 100 to 115 (16 quiet chunks), then stop.
  // With a limit of 0 the loud chunk opens and closes the transmission without a send.
  std::vector<Ev> expected{{Ev::kStart}};
  if (c.quiet_counts > 0) expected.push_back({Ev::kSend, 1});
  for (int i = 0; i + 1 < c.quiet_counts; ++i) expected.push_back({Ev::kSend, 100 + i});
  expected.push_back({Ev::kStop});
  EXPECT_EQ(ch_.events(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, VoxHangTest,
                         ::testing::Values(HangCase{0.6, 10}, HangCase{1, 17}, HangCase{2, 34},
                                           HangCase{3, 50}, HangCase{0, 0}, HangCase{-1, 0}),
                         [](const auto& info) {
                           return test::param_name("silence " +
                                                   std::to_string(info.param.vox_silence_time));
                         });

TEST_F(SoundCardInputTest, ChunkAtTheThresholdHoldsTheTransmissionOpen) {
  open();
  queue(1, 80);
  for (int i = 0; i < 10; ++i) queue(100 + i, 10);
  // While transmitting, a level equal to the threshold counts as loud and restarts the count. The
  // sends are 1 loud, 10 quiet, this level-50 chunk, then 16 quiet before the 17th ends it.
  queue(200, 50);
  for (int i = 0; i < 20; ++i) queue(300 + i, 10);
  start_transmit();
  ASSERT_TRUE(wait_for_stop());
  stop_threads();
  EXPECT_EQ(ch_.sent_tags().size(), 1u + 10 + 1 + 16);
}

// Opening needs a level above the threshold: 50 is dropped, while 50.5 starts the transmission and
// is its first send.
TEST_F(SoundCardInputTest, ChunkAtTheThresholdDoesNotOpen) {
  open();
  queue(1, 50);
  queue(2, 50.5);
  start_transmit();
  ASSERT_TRUE(wait_until([&] { return !ch_.sent_tags().empty(); }));
  stop_threads();
  EXPECT_EQ(ch_.sent_tags().front(), 2);
  EXPECT_EQ(ch_.events().front(), Ev{Ev::kStart});
}

TEST_F(SoundCardInputTest, ThresholdZeroKeysOnSilenceAndEndsOnlyOnEmptyWaits) {
  set("audio_threshold", 0);
  set("vox_silence_time", 0.6);
  open();
  // With threshold 0 even level-0 chunks start and hold the transmission, so it ends only once the
  // queue stays empty.
  for (int tag = 1; tag <= 3; ++tag) queue(tag, 0);
  start_transmit();
  ASSERT_TRUE(wait_for_stop());
  stop_threads();
  EXPECT_EQ(ch_.events(), (std::vector<Ev>{{Ev::kStart}, {Ev::kSend, 1}, {Ev::kSend, 2},
                                           {Ev::kSend, 3}, {Ev::kStop}}));
  // 10 is the count for 0.6 s, the same as hang_chunks(0.6).
  EXPECT_EQ(input_->quiet_samples(), 10);
}

TEST_F(SoundCardInputTest, VoxBacklogLeavesInOneTransmission) {
  set("vox_silence_time", 0.6);
  open();
  // 31 loud chunks queued at once go out in order in one transmission: 33 events are start, 31
  // sends and stop.
  for (int tag = 1; tag <= 31; ++tag) queue(tag, 80);
  start_transmit();
  ASSERT_TRUE(wait_for_stop());
  stop_threads();
  std::vector<int> all(31);
  for (int i = 0; i < 31; ++i) all[i] = i + 1;
  EXPECT_EQ(ch_.sent_tags(), all);
  EXPECT_EQ(ch_.events().size(), 33u);
}

TEST_F(SoundCardInputTest, PttSendsOnlyWhileTheFlagIsSetAndPacesTheBacklog) {
  set("mode", "PTT");
  open();
  for (int tag = 1; tag <= 3; ++tag) queue(tag, 70);
  start_transmit();
  // Each chunk queued before PTT is held is taken, checked against the flag and dropped without a
  // level report.
  ASSERT_TRUE(wait_until([&] { return ch_.ptt_queries() == 3; }));
  EXPECT_TRUE(ch_.levels().empty());
  ch_.set_ptt(true);
  for (int tag = 4; tag <= 9; ++tag) queue(tag, 70);
  ASSERT_TRUE(wait_until([&] { return ch_.sent_tags().size() == 6; }));
  stop_threads();
  EXPECT_EQ(ch_.sent_tags(), (std::vector<int>{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ch_.levels().size(), 6u);
  // In PTT mode the channel records no start event.
  EXPECT_FALSE(ch_.has_event(Ev::kStart));
  auto times = ch_.send_times();
  // The six chunks were queued together, yet consecutive sends are at least MIN_SEND_INTERVAL
  // apart, with 1 ms of slack for timing.
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], SoundCardInput::MIN_SEND_INTERVAL - 1e-3);
  }
}

TEST_F(SoundCardInputTest, ThresholdChangeInTheConfigurationTakesEffectAtTheNextChunk) {
  set("audio_threshold", 90);
  open();
  queue(1, 80);
  start_transmit();
  // The level report shows chunk 1 was judged against 90 before the change. Chunk 2, at the same
  // level, is then sent under 50.
  ASSERT_TRUE(wait_until([&] { return ch_.levels().size() == 1; }));
  set("audio_threshold", 50);
  queue(2, 80);
  ASSERT_TRUE(wait_until([&] { return !ch_.sent_tags().empty(); }));
  stop_threads();
  EXPECT_EQ(ch_.sent_tags().front(), 2);
}

class BadVoxKeyTest : public SoundCardInputTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadVoxKeyTest, MissingKeyFailsTheIterationBeforeAnyTransmission) {
  erase(GetParam());
  open();
  // The log is captured after open, so only lines from the loop count.
  test::LogCapture log;
  queue(1, 80);
  start_transmit();
  ASSERT_TRUE(wait_until([&] { return log.any_starts_with("Error in transmit loop: "); }));
  stop_threads();
  // A missing key stops the iteration before the channel sees anything, even a start.
  EXPECT_TRUE(ch_.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, BadVoxKeyTest,
                         ::testing::Values("audio_threshold", "vox_silence_time"),
                         [](const auto& info) { return std::string(info.param); });

// A value the VOX decision cannot use is refused by name before a
// transmission starts (1e300 s of hang time would never end one).
TEST_F(SoundCardInputTest, OutOfRangeVoxValuesFailTheIterationByName) {
  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  // The message shows the value as JSON text. The string "50" is therefore refused even though it
  // spells a number in range.
  const Case cases[] = {
      {"vox_silence_time", 1e300, "must be a number from 0 to 3600, not 1e+300"},
      {"vox_silence_time", 4000, "must be a number from 0 to 3600, not 4000"},
      {"audio_threshold", 1e10, "must be a number from 0 to 100, not 10000000000.0"},
      {"audio_threshold", "50", "must be a number from 0 to 100, not \"50\""},
  };
  open();
  // Each case first restores both keys to valid values, so only the key under test is out of
  // range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    set("audio_threshold", 50);
    set("vox_silence_time", 1.0);
    set(c.key, c.value);
    // The previous iteration's stop_threads disconnected the channel, so it is connected again
    // before the loop restarts.
    ch_.set_connected(true);
    test::LogCapture log;
    queue(1, 80);
    start_transmit();
    const std::string expected =
        std::string("Error in transmit loop: channel ") + ch_.channel_id() + ": " + c.key + " " +
        c.message;
    ASSERT_TRUE(wait_until([&] { return log.any_starts_with(expected); })) << log.text();
    stop_threads();
    EXPECT_TRUE(ch_.events().empty());
  }
}

TEST_F(SoundCardInputTest, CaptureQueuesChunksWithTheirLevel) {
  open();
  // A single sample at 16384, half of full scale, in an otherwise silent chunk.
  std::vector<std::int16_t> half(960, 0);
  half[10] = 16384;
  audio_.push_input(half);
  start_capture();
  ASSERT_TRUE(wait_until([&] { return input_->audio_queue().size() >= 1; }));
  stop_threads();
  auto item = input_->audio_queue().pop_for(std::chrono::seconds(0));
  ASSERT_TRUE(item);
  // The chunk is queued unchanged, and the level stored with it is also reported to the channel.
  EXPECT_EQ(item->samples, half);
  EXPECT_NEAR(item->level, 89.97, 0.01);
  ASSERT_FALSE(ch_.levels().empty());
  EXPECT_NEAR(ch_.levels().front(), 89.97, 0.01);
}

TEST_F(SoundCardInputTest, FullQueueDropsChunksAndLogsEveryTenthTotal) {
  open();
  // The queue is filled to its limit of 100 before capture starts, so captured chunks find it
  // full.
  for (int i = 0; i < 100; ++i) queue(i, 0);
  test::LogCapture log;
  start_capture();
  ASSERT_TRUE(wait_until([&] { return input_->overflow_count() >= 20; }));
  stop_threads();
  EXPECT_GE(log.count("Queue too full (100), dropping chunk for channel ch1"), 20);
  // Each drop is logged, while the running total appears only at multiples of ten: 10 and 20 but
  // not 5.
  EXPECT_TRUE(log.contains("Total overflows for channel ch1: 10"));
  EXPECT_TRUE(log.contains("Total overflows for channel ch1: 20"));
  EXPECT_FALSE(log.contains("Total overflows for channel ch1: 5"));
  Json state = Json::object();
  // add_state adds overflow_count and quiet_samples to the given object.
  input_->add_state(state);
  EXPECT_GE(state["overflow_count"].get<int>(), 20);
  EXPECT_TRUE(state.contains("quiet_samples"));
}

TEST_F(SoundCardInputTest, LostConnectionStopsTheStreamAndCloseReleasesIt) {
  open();
  test::LogCapture log;
  start_capture();
  ASSERT_TRUE(wait_until([&] { return input_->audio_queue().size() >= 1; }));
  stop_threads();
  // Ending the loop stops the stream but does not close it, so capture can run again on the same
  // input.
  EXPECT_EQ(audio_.stream_stops(), 1);
  EXPECT_EQ(audio_.stream_closes(), 0);
  EXPECT_TRUE(log.contains("Sound card capture loop ended for channel ch1"));

  // Reconnect, since stop_threads disconnected the channel.
  ch_.set_connected(true);
  start_capture();
  ASSERT_TRUE(wait_until([&] { return audio_.stream_starts() == 1; }));
  stop_threads();

  // close can be called again: the second call closes, clears and logs nothing more.
  input_->close();
  input_->close();
  EXPECT_EQ(audio_.stream_closes(), 1);
  EXPECT_EQ(input_->audio_queue().size(), 0u);
  EXPECT_EQ(log.count("Input stream for channel ch1 is closed."), 1);
  EXPECT_EQ(log.count("Audio queue cleared for channel ch1."), 1);
}

}  // namespace
}  // namespace vemo
