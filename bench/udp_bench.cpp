// CPU cost of the simplestream input: datagrams through TrunkRecorderInput into
// a channel that really Opus-encodes each piece, against bare opus_encode of
// the same audio. The "ratio" counter of BM_InputOverBareOpus is the quotient.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/channel_ops.h"
#include "sources/datagrams.h"
#include "sources/trunk_recorder_input.h"
#include "sources/udp_listener.h"

namespace vemo {
namespace {

using test::Bytes;

class Encoder {
 public:
  explicit Encoder(int rate) {
    int error = 0;
    enc_ = opus_encoder_create(rate, 1, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
  }
  ~Encoder() { opus_encoder_destroy(enc_); }
  // Encodes into the one 1500-byte buffer kept in the object; DoNotOptimize keeps the result live
  // so the encode cannot be optimised away.
  void encode(std::span<const std::int16_t> pcm) {
    int n = opus_encode(enc_, pcm.data(), static_cast<int>(pcm.size()), out_, sizeof out_);
    if (n < 0) throw std::runtime_error("opus_encode failed");
    benchmark::DoNotOptimize(out_);
  }
  // Clears the encoder's state; both the channel at a call's end and bare() call it, so each timed
  // call starts from the same encoder state.
  void reset() { opus_encoder_ctl(enc_, OPUS_RESET_STATE); }

 private:
  OpusEncoder* enc_ = nullptr;
  unsigned char out_[1500];
};

// A connected channel whose sending is one Opus encode per piece.
class EncodingChannel final : public ChannelOps {
 public:
  const std::string& channel_id() const override { return id_; }
  Json config_value(const std::string&) const override { return nullptr; }
  Json input_device() const override { return Json::object(); }
  bool connected() const override { return true; }
  bool is_transmitting() const override { return transmitting_; }
  bool server_ptt_status() const override { return false; }
  double last_send_time() const override { return 0; }
  void start_transmission(const std::string&) override { transmitting_ = true; }
  void stop_transmission() override {
    // The flush comes before the transmitting_ check and the reset. Pending audio is still encoded
    // while transmitting_ is true; flushing afterwards would drop it, because send_audio_packet
    // encodes only during a transmission.
    if (input) input->flush_pending_audio();
    if (!transmitting_) return;
    transmitting_ = false;
    call_state_.clear();
    encoder_.reset();
  }
  void send_audio_packet(std::span<const std::int16_t> chunk, double) override {
    if (transmitting_) encoder_.encode(chunk);
  }
  void update_gui_level(std::string_view, double) override {}
  CallState& call_state() override { return call_state_; }
  double now() const override { return 0; }
  InputSource* input = nullptr;

 private:
  std::string id_ = "bench";
  bool transmitting_ = false;
  CallState call_state_;
  // Encodes at 8 kHz whichever rate the datagrams carry, the same as the bare path's encoder.
  Encoder encoder_{8000};
};

// One call: call_start, `blocks` audio datagrams of 120 ms at `rate`, call_end.
std::vector<Bytes> call(int rate, int blocks) {
  std::vector<Bytes> out = {test::call_start(100, 1)};
  // Samples per 120 ms block: 8000 × 120 / 1000 = 960 at 8 kHz, 1920 at 16 kHz.
  const auto audio = test::tone(static_cast<std::size_t>(rate) * 120 / 1000, rate);
  for (int i = 0; i < blocks; ++i) out.push_back(test::audio_block(100, audio, rate, 1));
  out.push_back(test::call_end(100));
  return out;
}

// 50 blocks × 120 ms = 6 s.
constexpr int kBlocks = 50;  // 6 s of audio per call

struct Setup {
  EncodingChannel ch;
  // Port 5000 and the talkgroup list {100} match the port Setup::run passes and the talkgroup
  // call() writes, so every datagram belongs to this input.
  std::shared_ptr<TrunkRecorderInput> input =
      std::make_shared<TrunkRecorderInput>(ch, nullptr, 5000, Json::array({100}), std::nullopt);
  // Gives stop_transmission a way back to the input, to flush its pending audio at call_end.
  Setup() { ch.input = input.get(); }
  void run(const std::vector<Bytes>& datagrams) {
    for (const Bytes& d : datagrams) input->on_datagram(5000, d);
  }
};

// Cuts the audio into 480-sample pieces, 60 ms at 8 kHz. With 960 × 50 = 48000 samples that makes
// 100 encodes, as many as the input path's pieces. Samples left after the last whole piece are not
// encoded.
void bare(Encoder& encoder, const std::vector<std::int16_t>& audio8k) {
  for (std::size_t i = 0; i + 480 <= audio8k.size(); i += 480) {
    encoder.encode(std::span(audio8k).subspan(i, 480));
  }
  encoder.reset();
}

void BM_TrunkRecorderInput(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Setup s;
  const auto datagrams = call(rate, kBlocks);
  for (auto _ : state) s.run(datagrams);
  // Each 120 ms block yields two 60 ms pieces: 50 × 2 = 100 items per iteration.
  state.SetItemsProcessed(state.iterations() * kBlocks * 2);  // 60 ms pieces
}
BENCHMARK(BM_TrunkRecorderInput)->Arg(8000)->Arg(16000);

void BM_BareOpus(benchmark::State& state) {
  Encoder encoder(8000);
  const auto audio = test::tone(960 * kBlocks, 8000);
  for (auto _ : state) bare(encoder, audio);
  state.SetItemsProcessed(state.iterations() * kBlocks * 2);
}
BENCHMARK(BM_BareOpus);

// Both paths timed in the same iteration; counters: ratio = input / bare.
void BM_InputOverBareOpus(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Setup s;
  Encoder encoder(8000);
  const auto datagrams = call(rate, kBlocks);
  const auto audio = test::tone(960 * kBlocks, 8000);
  // Both times are summed over all iterations, so the ratio is taken from the totals and not
  // averaged per iteration.
  std::chrono::duration<double> input_time{0}, bare_time{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    s.run(datagrams);
    auto t1 = std::chrono::steady_clock::now();
    bare(encoder, audio);
    auto t2 = std::chrono::steady_clock::now();
    input_time += t1 - t0;
    bare_time += t2 - t1;
  }
  // Dividing one duration<double> by another gives a plain number, for example 0.30 s / 0.10 s
  // gives a ratio of 3.
  state.counters["ratio"] = input_time / bare_time;
}
BENCHMARK(BM_InputOverBareOpus)->Arg(8000)->Arg(16000);

}  // namespace
}  // namespace vemo

BENCHMARK_MAIN();
