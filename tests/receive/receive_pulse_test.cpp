// Received Opus packets played on the PulseAudio test server's null sink
// (scripts/pulse-test-env), recorded from its monitor and checked for pitch
// and length. Skipped without a server.
#include <gtest/gtest.h>

#ifdef VEMO_TEST_PULSE_SIMPLE
#include <pulse/error.h>
#include <pulse/simple.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "audio/audio_devices.h"
#include "audio/portaudio_system.h"
#include "receive/receive_path.h"
#include "receive_fixture.h"
#include "support/pulse_source_feeder.h"
#include "support/service_check.h"
#include "support/wait.h"

namespace vemo {
namespace {

#ifdef VEMO_TEST_PULSE_SIMPLE

// Records a sink's monitor (s16le, 16 kHz, mono) on a thread of its own, 50 ms
// per read, until destroyed.
class MonitorRecorder {
 public:
  explicit MonitorRecorder(const std::string& sink) {
    pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), 1600};
    int err = 0;
    std::string device = sink + ".monitor";
    pa_ = pa_simple_new(nullptr, "vemo-receive-test", PA_STREAM_RECORD, device.c_str(), "monitor", &format,
                        nullptr, &attr, &err);
    if (!pa_) throw std::runtime_error(std::string("pa_simple_new: ") + pa_strerror(err));
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::int16_t> block(800);
      while (!stop.stop_requested()) {
        int e = 0;
        if (pa_simple_read(pa_, block.data(), block.size() * 2, &e) < 0) return;
        std::lock_guard l(mutex_);
        samples_.insert(samples_.end(), block.begin(), block.end());
      }
    });
  }
  ~MonitorRecorder() {
    thread_ = {};
    pa_simple_free(pa_);
  }
  std::vector<std::int16_t> samples() const {
    std::lock_guard l(mutex_);
    return samples_;
  }

 private:
  pa_simple* pa_ = nullptr;
  mutable std::mutex mutex_;  // guards samples_
  std::vector<std::int16_t> samples_;
  std::jthread thread_;
};

struct Heard {
  double seconds = 0;
  double hz = 0;
};

// The span from the first to the last loud sample, and its pitch from the
// zero crossings inside it. None while the recording does not yet hold a
// tone followed by 0.3 s of quiet.
std::optional<Heard> tone_in(const std::vector<std::int16_t>& s) {
  auto loud = [](std::int16_t v) { return std::abs(v) > 2000; };
  auto first = std::find_if(s.begin(), s.end(), loud);
  if (first == s.end()) return std::nullopt;
  auto last = std::find_if(s.rbegin(), s.rend(), loud).base();
  if (s.end() - last < 4800) return std::nullopt;
  int crossings = 0;
  for (auto it = first + 1; it < last; ++it) crossings += (*(it - 1) < 0) != (*it < 0);
  double seconds = static_cast<double>(last - first) / 16000;
  return Heard{seconds, crossings / 2.0 / seconds};
}

class ReceivePulseTest : public ::testing::TestWithParam<int> {};

TEST_P(ReceivePulseTest, OpusPacketsPlayAsAToneOfTheRightPitchAndLength) {
  if (!test::pulse_server_answers()) {
    VEMO_MISSING_SERVICE("no PulseAudio server; run scripts/pulse-test-env start");
  }
  const int sender_rate = GetParam();
  test::ReceiveWorld w;
  PortAudioSystem audio;
  auto lists = AudioDevices(audio, w.config).setup_audio_devices();
  const std::string name = std::string("pulse - ") + test::kTestSinkName;
  auto sink = std::find_if(lists.outputs.begin(), lists.outputs.end(), [&](const Json& d) { return d["name"] == name; });
  if (sink == lists.outputs.end()) {
    VEMO_MISSING_SERVICE("no " << name << " in " << lists.outputs.dump());
  }
  w.config.write([&](Json& d) { d["channels"]["ch1"]["output_device"] = *sink; });

  std::unique_ptr<MonitorRecorder> recorder;
  try {
    recorder = std::make_unique<MonitorRecorder>(test::kTestSinkName);
  } catch (const std::exception& e) {
    VEMO_MISSING_SERVICE(e.what());
  }
  ::unsetenv("PULSE_SINK");
  auto ctx = w.context(false);
  ctx.audio = &audio;
  ReceivePath rx(ctx);
  test::Sender sender(3, 33, sender_rate);
  rx.on_control(sender.control("tx_start", "ch1", "Tone"));
  const int packets = 17;  // 1.02 s
  for (int i = 0; i < packets; ++i) rx.on_audio(sender.packet(1000));
  rx.flush();
  rx.on_control(sender.control("tx_end", "ch1", "Tone"));
  rx.flush();
  std::optional<Heard> heard;
  test::wait_until([&] { return (heard = tone_in(recorder->samples())).has_value(); }, std::chrono::seconds(15));
  rx.close();
  recorder.reset();
  EXPECT_EQ(std::getenv("PULSE_SINK"), nullptr);
  EXPECT_EQ(rx.dropped(), 0u);
  ASSERT_TRUE(heard) << "no tone recorded from " << test::kTestSinkName << ".monitor";
  EXPECT_NEAR(heard->hz, 1000, 15);
  // The whole tone is heard: nothing of its start or end is cut (one 60 ms
  // packet of slack for the recorder's edges) and nothing is added.
  EXPECT_GT(heard->seconds, packets * 0.06 - 0.07) << heard->seconds << " s heard";
  EXPECT_LT(heard->seconds, packets * 0.06 + 0.08);
}

INSTANTIATE_TEST_SUITE_P(SenderRates, ReceivePulseTest, ::testing::Values(8000, 16000),
                         [](const auto& info) { return std::to_string(info.param) + "Hz"; });

#endif

}  // namespace
}  // namespace vemo
