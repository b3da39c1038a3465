// The connection's ping round trip while other members' audio plays: a real
// channel with the receive switch, connected over TLS to the loopback test
// server, whose pings are timed first with nothing playing and then while N
// senders each send a packet every 60 ms. The playback streams behave like a
// sound card with a 200 ms buffer: a write returns at once while the buffer
// has room and otherwise blocks until the card has played enough, as a real
// device's blocking write does. If decoding or a blocked write ran where the
// connection reads, the round trip would grow by up to a packet's length.
//
//   build-bench/bench/vemo_receive_ping_harness [senders=20] [seconds=10]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_system.h"
#include "base/app_context.h"
#include "base/clock.h"
#include "base/config_store.h"
#include "base/event_loop.h"
#include "base/page_link.h"
#include "bench_audio.h"
#include "channel/channel.h"
#include "channel/messages.h"
#include "channel/opus_encoder.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vemo {
namespace {

using Clock = std::chrono::steady_clock;

// Output streams paced like a sound card: `kBuffer` of room, played out in
// real time from the first write.
class PacedAudioSystem final : public AudioSystem {
 public:
  static constexpr auto kBuffer = std::chrono::milliseconds(200);

  std::vector<HostApiFacts> host_apis() override { return {{"ALSA"}}; }
  std::vector<DeviceFacts> devices() override { return {{"bench speakers", 0, 0, 2}}; }
  std::unique_ptr<InputStream> open_input(std::optional<int>, int, int) override {
    throw AudioError("no inputs");
  }
  std::unique_ptr<OutputStream> open_output(std::optional<int>, int rate, int, int channels) override {
    struct Paced final : OutputStream {
      int rate, channels;
      std::optional<Clock::time_point> began;
      std::int64_t frames = 0;
      Paced(int r, int c) : rate(r), channels(c) {}
      void start() override {}
      void stop() override {}
      bool is_active() const override { return true; }
      void write(std::span<const std::int16_t> s) override {
        auto now = Clock::now();
        // An underrun: the card has played everything and starts afresh.
        if (!began || *began + played_time() < now) {
          began = now;
          frames = 0;
        }
        frames += static_cast<std::int64_t>(s.size()) / channels;
        auto due = *began + played_time() - kBuffer;
        if (due > now) std::this_thread::sleep_until(due);
      }
      void close() override {}
      Clock::duration played_time() const {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(frames) / rate));
      }
    };
    return std::make_unique<Paced>(rate, channels);
  }
};

struct Figures {
  double median_ms = 0, p99_ms = 0, max_ms = 0;
  int lost = 0;
};

Figures figures_of(std::vector<double> ms, int lost) {
  Figures f;
  f.lost = lost;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.median_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max_ms = ms.back();
  return f;
}

// Pings every 50 ms until `until`.
Figures ping_until(test::TestAudioServer& server, int connection, Clock::time_point until) {
  std::vector<double> ms;
  int lost = 0;
  while (Clock::now() < until) {
    auto rtt = server.ping_round_trip(connection, std::chrono::milliseconds(2000));
    if (rtt) {
      ms.push_back(static_cast<double>(rtt->count()) / 1000.0);
    } else {
      ++lost;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return figures_of(std::move(ms), lost);
}

void print(const char* what, const Figures& f) {
  std::printf("%-26s ping round trip median %.3f ms, p99 %.3f ms, max %.3f ms, unanswered %d\n", what,
              f.median_ms, f.p99_ms, f.max_ms, f.lost);
}

int run(int senders, int seconds) {
  test::TestAudioServer server;
  server.set_channels_answer(200, R"([{"id":"ch1","name":"Bench"}])");
  // Only the headers of the few frames the channel sends are kept.
  server.set_binary_record_limit(14);
  EventLoop loop(2);
  test::TempDir dir;
  ConfigStore config(dir / "config.json");
  config.replace({{"api_key", "bench-key"},
                  {"channels",
                   {{"ch1",
                     {{"mode", "PTT"},
                      {"input_device", {{"name", "bench input"}}},
                      {"output_device", {{"id", 0}, {"name", "bench speakers"}}}}}}}});
  PageLink page(false, SystemClock::instance());
  AppContext ctx{config, page, SystemClock::instance(), loop, {}};
  ctx.endpoints = {server.base_url(), "localhost", server.port()};
  ctx.enable_rx = true;
  PacedAudioSystem audio;

  struct IdleInput final : InputSource {};
  auto channel = Channel::create(
      "ch1", ctx, [](ChannelOps&, const boost::asio::any_io_executor&) { return std::make_shared<IdleInput>(); },
      nullptr, ReceiveServices{&audio, nullptr});
  if (!server.wait_for_frames("/ch1", 1)) {
    std::fprintf(stderr, "the channel did not log in\n");
    return 1;
  }
  const int connection = server.connections().at(0).id;

  print("idle:", ping_until(server, connection, Clock::now() + std::chrono::seconds(seconds / 2 + 1)));

  // Every sender's tx_start, then a packet from each every 60 ms.
  std::atomic<bool> sending{true};
  std::atomic<long> packets{0};
  std::thread feeder([&] {
    std::vector<std::unique_ptr<OpusEncoder>> encoders;
    for (int s = 0; s < senders; ++s) {
      encoders.push_back(std::make_unique<OpusEncoder>(16000));
      Json start = {{"action", "tx_start"}, {"v", 1}, {"channelId", "ch1"}, {"sendingMemberId", 100 + s},
                    {"clientSwName", "bench"}, {"clientRandomId", s}, {"priority", 3}, {"type", 1},
                    {"sourceName", "Sender " + std::to_string(s)}};
      server.send_text(connection, start.dump());
    }
    auto chunk = bench::speechlike(16000);
    auto next = Clock::now();
    for (std::uint16_t id = 0; sending; ++id) {
      for (int s = 0; s < senders; ++s) {
        server.send_binary(connection, build_audio_packet(100 + s, s, 1, id, encoders[s]->encode(chunk)));
        ++packets;
      }
      next += std::chrono::milliseconds(60);
      std::this_thread::sleep_until(next);
    }
    for (int s = 0; s < senders; ++s) {
      Json end = {{"action", "tx_end"}, {"v", 1}, {"channelId", "ch1"}, {"sendingMemberId", 100 + s},
                  {"clientSwName", "bench"}, {"clientRandomId", s}, {"priority", 3}, {"type", 1}};
      server.send_text(connection, end.dump());
    }
  });
  // Let every player start before timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  char label[64];
  std::snprintf(label, sizeof label, "%d senders playing:", senders);
  Figures busy = ping_until(server, connection, Clock::now() + std::chrono::seconds(seconds));
  sending = false;
  feeder.join();
  print(label, busy);
  std::printf("packets sent to the channel: %ld\n", packets.load());
  channel->cleanup();
  channel.reset();
  loop.stop();
  loop.join();
  return 0;
}

}  // namespace
}  // namespace vemo

int main(int argc, char** argv) {
  int senders = argc > 1 ? std::atoi(argv[1]) : 20;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  return vemo::run(std::max(1, senders), std::max(2, seconds));
}
