// CPU per received stream: one 60 ms round of packets from 1 or 20 senders
// through the receive path (header, player lookup, decode, write to a stream
// that takes everything at once, level) against a bare opus_decode of the same
// packets. The threaded variant hands the round to the playback thread and
// waits for it, so it adds the queue and the thread switch.
//
//   build/bench/vemo_receive_bench
// A stream's share of one core is (time per round / senders) / 60 ms.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/config_store.h"
#include "base/page_link.h"
#include "bench_audio.h"
#include "channel/opus_encoder.h"
#include "receive/receive_path.h"
#include "receive/receiver.h"

namespace vemo {
namespace {

// Output streams that take every write at once.
class SinkAudioSystem final : public AudioSystem {
 public:
  std::vector<HostApiFacts> host_apis() override { return {{"ALSA"}}; }
  std::vector<DeviceFacts> devices() override { return {{"bench speakers", 0, 0, 2}}; }
  std::unique_ptr<InputStream> open_input(std::optional<int>, int, int) override {
    throw AudioError("no inputs");
  }
  std::unique_ptr<OutputStream> open_output(std::optional<int>, int, int, int) override {
    struct Sink final : OutputStream {
      void start() override {}
      void stop() override {}
      bool is_active() const override { return true; }
      void write(std::span<const std::int16_t> s) override { benchmark::DoNotOptimize(s.data()); }
      void close() override {}
    };
    return std::make_unique<Sink>();
  }
};

// 50 packets (3 s) of speech-like audio per sender, with the server's header.
std::vector<std::vector<std::vector<std::uint8_t>>> rounds_of(int senders) {
  OpusEncoder enc(16000);
  auto chunk = bench::speechlike(16000);
  std::vector<std::vector<std::vector<std::uint8_t>>> rounds(50);
  for (int r = 0; r < 50; ++r) {
    auto opus = enc.encode(chunk);
    for (int s = 0; s < senders; ++s) {
      std::vector<std::uint8_t> m = {0, 1, 0, 0, 0, static_cast<std::uint8_t>(s), 0, static_cast<std::uint8_t>(s),
                                     0, 0, 0, 1, 0, static_cast<std::uint8_t>(r)};
      m.insert(m.end(), opus.begin(), opus.end());
      rounds[r].push_back(std::move(m));
    }
  }
  return rounds;
}

struct World {
  std::filesystem::path file = std::filesystem::temp_directory_path() / "vemo-receive-bench.json";
  ConfigStore config{file};
  PageLink page{false, SystemClock::instance()};
  SinkAudioSystem audio;
  World() {
    config.replace({{"channels", {{"ch1", {{"output_device", {{"id", 0}, {"name", "bench speakers"}}}}}}}});
  }
  ~World() { std::filesystem::remove(file); }
  ReceiveContext context() {
    return ReceiveContext{"ch1", config, page, SystemClock::instance(), &audio, nullptr,
                          [](double level) { benchmark::DoNotOptimize(level); }, {}};
  }
};

void BM_BareOpusDecode(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  auto rounds = rounds_of(senders);
  std::vector<::OpusDecoder*> decoders;
  int err = 0;
  for (int s = 0; s < senders; ++s) decoders.push_back(opus_decoder_create(16000, 1, &err));
  std::vector<opus_int16> pcm(960);
  std::size_t r = 0;
  for (auto _ : state) {
    const auto& round = rounds[r++ % rounds.size()];
    for (int s = 0; s < senders; ++s) {
      const auto& m = round[s];
      benchmark::DoNotOptimize(
          opus_decode(decoders[s], m.data() + 14, static_cast<opus_int32>(m.size() - 14), pcm.data(), 960, 0));
    }
  }
  for (auto* d : decoders) opus_decoder_destroy(d);
  state.counters["us_per_stream"] = benchmark::Counter(
      static_cast<double>(senders), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReceivedStreams(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  auto rounds = rounds_of(senders);
  World world;
  Receiver rx(world.context());
  std::size_t r = 0;
  for (auto _ : state) {
    for (const auto& m : rounds[r++ % rounds.size()]) rx.handle_audio(m);
  }
  rx.close();
  state.counters["us_per_stream"] = benchmark::Counter(
      static_cast<double>(senders), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReceivedStreamsThreaded(benchmark::State& state) {
  const int senders = static_cast<int>(state.range(0));
  auto rounds = rounds_of(senders);
  World world;
  ReceivePath rx(world.context());
  std::size_t r = 0;
  for (auto _ : state) {
    for (const auto& m : rounds[r++ % rounds.size()]) rx.on_audio(m);
    rx.flush();
  }
  rx.close();
  state.counters["us_per_stream"] = benchmark::Counter(
      static_cast<double>(senders), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_BareOpusDecode)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceivedStreams)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceivedStreamsThreaded)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vemo

BENCHMARK_MAIN();
