// CPU cost of one VOX sound-card channel from capture to the wire: an input
// stream that hands out loud 60 ms chunks as fast as the channel takes them,
// SoundCardInput's capture and transmit loops, the channel's Opus encoding and
// packets, and TLS to the loopback audio server. Client CPU is the process's
// CPU time minus the server thread's; it is compared with bare opus_encode of
// the same chunks. Counters:
//   client_cpu_per_audio_s  CPU seconds per second of audio, capture to wire
//   bare_opus_per_audio_s   the same for opus_encode alone
//   ratio                   client / bare
//   server_cpu_per_audio_s  the test server's share (TLS receive), left out
//
//   build/bench/vemo_vox_channel_bench
#include <benchmark/benchmark.h>
#include <opus/opus.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "bench_audio.h"
#include "channel/channel_fixture.h"
#include "audio/audio_system.h"
#include "sources/sound_card_input.h"
#include "sources/source_services.h"
#include "support/wait.h"

namespace vemo {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 960;
constexpr int kChunksPerRun = 500;  // 30 s of audio
constexpr std::size_t kQueueWindow = 50;

using bench::cpu_seconds;

// One 16 kHz capture chunk (kChunk samples) of loud speech-like audio.
std::vector<std::int16_t> speechlike() { return bench::speechlike(16000); }

// Hands out `budget` loud chunks as fast as they are read, holding back only
// while the channel's queue is half full (so that nothing is dropped); with no
// budget left it behaves like an idle device: silence every 60 ms.
class ChunkFeed {
 public:
  void set_queue(const BoundedQueue<AudioItem>* queue) { queue_.store(queue); }
  void add_budget(int n) { budget_.fetch_add(n); }
  int budget() const { return budget_.load(); }

  void read(std::span<std::int16_t> out) {
    auto deadline = std::chrono::steady_clock::now() + 60ms;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto* queue = queue_.load();
      if (budget_.load() > 0 && queue && queue->size() < kQueueWindow) {
        budget_.fetch_sub(1);
        std::copy_n(chunk_.begin(), std::min(out.size(), chunk_.size()), out.begin());
        return;
      }
      std::this_thread::sleep_for(budget_.load() > 0 ? 2ms : 10ms);
    }
    std::fill(out.begin(), out.end(), std::int16_t{0});
  }

 private:
  std::atomic<const BoundedQueue<AudioItem>*> queue_{nullptr};
  std::atomic<int> budget_{0};
  const std::vector<std::int16_t> chunk_ = speechlike();
};

class FeedStream final : public InputStream {
 public:
  explicit FeedStream(ChunkFeed& feed) : feed_(feed) {}
  void start() override { active_ = true; }
  void stop() override { active_ = false; }
  bool is_active() const override { return active_; }
  void read(std::span<std::int16_t> samples) override { feed_.read(samples); }
  void close() override { active_ = false; }

 private:
  ChunkFeed& feed_;
  std::atomic<bool> active_{true};
};

class FeedAudioSystem final : public AudioSystem {
 public:
  explicit FeedAudioSystem(ChunkFeed& feed) : feed_(feed) {}
  std::vector<HostApiFacts> host_apis() override { return {{"ALSA"}}; }
  std::vector<DeviceFacts> devices() override { return {{"bench mic", 0, 1, 0}}; }
  std::unique_ptr<InputStream> open_input(std::optional<int>, int, int) override {
    return std::make_unique<FeedStream>(feed_);
  }
  std::unique_ptr<OutputStream> open_output(std::optional<int>, int, int, int) override {
    throw AudioError("no output devices");
  }

 private:
  ChunkFeed& feed_;
};

// Counts audio packets and tx_end messages as the server receives them, and
// learns the server thread's CPU clock.
struct WireCounter {
  std::atomic<int> packets{0};
  std::atomic<int> ends{0};
  std::atomic<clockid_t> server_clock{CLOCK_PROCESS_CPUTIME_ID};
  std::atomic<bool> have_clock{false};

  test::TestAudioServer::FrameHook hook() {
    return [this](test::TestAudioServer&, const test::ReceivedFrame& f) {
      if (!have_clock.load()) {
        clockid_t c;
        if (pthread_getcpuclockid(pthread_self(), &c) == 0) server_clock.store(c);
        have_clock.store(true);
      }
      if (!f.text) {
        packets.fetch_add(1);
      } else if (f.data.find("\"tx_end\"") != std::string::npos) {
        ends.fetch_add(1);
      }
    };
  }
  double server_cpu() const { return have_clock ? cpu_seconds(server_clock.load()) : 0.0; }
};

double bare_opus_seconds(int chunks) {
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_AUDIO, &err);
  const auto chunk = speechlike();
  std::vector<unsigned char> out(4000);
  double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < chunks; ++i) {
    benchmark::DoNotOptimize(opus_encode(enc, chunk.data(), static_cast<int>(chunk.size()),
                                         out.data(), static_cast<opus_int32>(out.size())));
  }
  double t1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  opus_encoder_destroy(enc);
  return t1 - t0;
}

void BM_VoxChannelCaptureToWire(benchmark::State& state) {
  ChunkFeed feed;
  FeedAudioSystem audio(feed);
  WireCounter wire;
  test::ChannelWorld world(Json{{"vox", {{"mode", "VOX"},
                                         {"audio_threshold", 40},
                                         {"vox_silence_time", 0.6},
                                         {"input_device", {{"name", "bench mic"}}}}}});
  world.server().set_frame_hook(wire.hook());
  const SourceServices services{world.config(), nullptr, &audio};
  auto channel = Channel::create("vox", world.ctx(), [&](ChannelOps& ch, const auto&) {
    auto input = std::make_shared<SoundCardInput>(ch, services);
    feed.set_queue(&input->audio_queue());
    return input;
  });
  if (!test::wait_until([&] { return channel->connected(); }, 10s)) {
    state.SkipWithError("channel did not connect");
    return;
  }

  double client = 0, server = 0, bare = 0;
  int runs = 0;
  for (auto _ : state) {
    const int base = wire.packets.load();
    const int ends = wire.ends.load();
    const auto wall0 = std::chrono::steady_clock::now();
    const double p0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double s0 = wire.server_cpu();
    feed.add_budget(kChunksPerRun);
    bool done = test::wait_until([&] { return wire.packets.load() >= base + kChunksPerRun; },
                                 std::chrono::seconds(120));
    const double p1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double s1 = wire.server_cpu();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());
    if (!done) {
      state.SkipWithError("packets did not all arrive");
      break;
    }
    client += (p1 - p0) - (s1 - s0);
    server += s1 - s0;
    bare += bare_opus_seconds(kChunksPerRun);
    ++runs;
    // Let the transmission end on silence before the next run.
    test::wait_until([&] { return wire.ends.load() > ends; }, 10s);
  }
  channel->cleanup();
  if (runs == 0) return;
  const double audio_seconds = runs * kChunksPerRun * 0.06;
  state.counters["client_cpu_per_audio_s"] = client / audio_seconds;
  state.counters["bare_opus_per_audio_s"] = bare / audio_seconds;
  state.counters["ratio"] = client / bare;
  state.counters["server_cpu_per_audio_s"] = server / audio_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(runs) * kChunksPerRun);
}
BENCHMARK(BM_VoxChannelCaptureToWire)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemo

BENCHMARK_MAIN();
