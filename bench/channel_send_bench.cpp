// Cost of sending one 60 ms chunk through a channel (encode, packet header,
// queue onto the TLS WebSocket to a loopback server) against a bare
// opus_encode of the same chunk, at 16 kHz and 8 kHz.
//
//   build/bench/vemo_channel_send_bench
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <vector>

#include "bench_audio.h"
#include "channel/channel_fixture.h"
#include "support/wait.h"

namespace vemo {
namespace {

using bench::speechlike;

void BM_BareOpusEncode(benchmark::State& state) {
  int rate = static_cast<int>(state.range(0));
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &err);
  auto chunk = speechlike(rate);
  std::vector<unsigned char> out(4000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(opus_encode(enc, chunk.data(), static_cast<int>(chunk.size()),
                                         out.data(), static_cast<opus_int32>(out.size())));
  }
  opus_encoder_destroy(enc);
}

void BM_ChannelSendAudioPacket(benchmark::State& state) {
  int rate = static_cast<int>(state.range(0));
  const char* device = rate == 8000 ? "trunk-recorder simplestream via UDP" : "bench input";
  test::ChannelWorld world(test::one_channel({{"input_device", {{"name", device}}}}));
  auto channel = world.make_channel("chan1");
  test::wait_until([&] { return channel->connected(); });
  channel->start_transmission("bench");
  auto chunk = speechlike(rate);
  for (auto _ : state) channel->send_audio_packet(chunk, channel->now());
  channel->stop_transmission();
  channel->cleanup();
}

BENCHMARK(BM_BareOpusEncode)->Arg(16000)->Arg(8000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelSendAudioPacket)->Arg(16000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vemo

BENCHMARK_MAIN();
