// Peak resident memory with eight sound-card channels open, capturing and
// connected to the loopback audio server. Uses real PortAudio capture on the
// PulseAudio test server (scripts/pulse-test-env) when one answers, else an
// input that hands out silence in real time. Counters (MiB):
//   baseline_rss   resident before the channels (server and libraries loaded)
//   peak_rss       the process's high-water mark (VmHWM) after they ran
//   per_channel    (peak - baseline) / 8
//   real_audio     1 when the channels captured from PulseAudio
//
//   build/bench/vemo_memory_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_fixture.h"
#include "audio/portaudio_system.h"
#include "support/fake_audio_system.h"
#include "support/pulse_source_feeder.h"
#include "support/wait.h"

namespace vemo {
namespace {

using namespace std::chrono_literals;

constexpr int kChannels = 8;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM"); 0 when missing.
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

void BM_EightSoundCardChannels(benchmark::State& state) {
  std::unique_ptr<test::PulseSourceFeeder> feeder;
  std::unique_ptr<AudioSystem> audio;
  Json device;
  if (test::pulse_server_answers()) {
    try {
      feeder = std::make_unique<test::PulseSourceFeeder>();
      audio = std::make_unique<PortAudioSystem>();
      device = test::pipe_source_device();
    } catch (const std::exception&) {
      feeder.reset();
      audio.reset();
    }
  }
  if (!audio) {
    auto fake = std::make_unique<test::FakeAudioSystem>();
    fake->set_has_pulse(false);
    fake->add_device("bench mic", 1, 0);
    audio = std::move(fake);
    device = {{"name", "bench mic"}};
  }
  Json channels = Json::object();
  for (int i = 0; i < kChannels; ++i) {
    channels["ch" + std::to_string(i)] = {{"mode", "VOX"},
                                          {"audio_threshold", 40},
                                          {"vox_silence_time", 0.6},
                                          {"input_device", device}};
  }
  test::ChannelWorld world(channels);
  const SourceServices services{world.config(), nullptr, audio.get()};

  for (auto _ : state) {
    const double baseline = status_mib("VmRSS");
    std::vector<std::shared_ptr<Channel>> open;
    for (int i = 0; i < kChannels; ++i) {
      open.push_back(world.make_channel("ch" + std::to_string(i), services));
    }
    bool connected = test::wait_until([&] {
      for (const auto& c : open) {
        if (!c->connected()) return false;
      }
      return true;
    });
    // Speech-like bursts keep every channel capturing and, on PulseAudio,
    // transmitting.
    if (feeder) {
      for (int i = 0; i < 3; ++i) {
        feeder->feed_tone(0.6, 12000);
        feeder->feed_silence(0.5);
      }
      test::wait_until([&] { return feeder->idle(); }, 20s);
    } else {
      std::this_thread::sleep_for(3s);
    }
    const double peak = status_mib("VmHWM");
    for (auto& c : open) c->cleanup();
    if (!connected) {
      state.SkipWithError("channels did not connect");
      break;
    }
    state.counters["baseline_rss"] = baseline;
    state.counters["peak_rss"] = peak;
    state.counters["per_channel"] = (peak - baseline) / kChannels;
    state.counters["real_audio"] = feeder ? 1 : 0;
  }
}
BENCHMARK(BM_EightSoundCardChannels)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo

BENCHMARK_MAIN();
