// Load harness: N simplestream channels, each on its own loopback UDP port and
// TLS connection, fed one 60 ms datagram per channel every 60 ms (real time).
// Prints, per N, the latency from a datagram's send to its packet's arrival at
// the loopback audio server (median and 99th percentile) and the process CPU
// per channel as a ratio to bare opus_encode of the same audio. The server
// runs in this process, so the CPU figure includes its TLS receive work.
//
//   build-bench/bench/vemo_udp_latency_harness [seconds=5] [counts=1,10,100]
#include <opus/opus.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <thread>

#include "bench_audio.h"
#include "channel/channel_fixture.h"
#include "sources/datagrams.h"
#include "sources/udp_socket_manager.h"
#include "support/wait.h"

namespace vemo {
namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_seconds() { return bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// CPU seconds of bare opus_encode for `chunks` chunks of 480 samples at 8 kHz.
double bare_opus_seconds(std::size_t chunks, const std::vector<std::int16_t>& audio) {
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(8000, 1, OPUS_APPLICATION_AUDIO, &err);
  unsigned char out[4000];
  double start = process_cpu_seconds();
  for (std::size_t i = 0; i < chunks; ++i) opus_encode(enc, audio.data(), 480, out, sizeof out);
  double used = process_cpu_seconds() - start;
  opus_encoder_destroy(enc);
  return used;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(idx, v.size() - 1)];
}

void run(int count, double seconds) {
  Json channels = Json::object();
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    int port = test::free_udp_port();
    ports.push_back(port);
    channels["tr" + std::to_string(i)] = {
        {"mode", "VOX"},
        {"input_device",
         {{"name", "trunk-recorder simplestream via UDP"}, {"port", port}, {"talkgroups", {100}}}}};
  }
  test::ChannelWorld world(channels);
  UDPSocketManager udp(world.loop(), SystemClock::instance());
  const SourceServices services{world.config(), &udp, nullptr};
  std::vector<std::shared_ptr<Channel>> running;
  for (int i = 0; i < count; ++i) running.push_back(world.make_channel("tr" + std::to_string(i), services));
  test::wait_until([&] {
    return std::all_of(running.begin(), running.end(), [](auto& c) { return c->connected(); });
  }, std::chrono::seconds(60));

  test::LoopbackSender sender;
  auto audio = test::tone(480);
  auto block = test::audio_block(100, audio, 8000, 1234);
  for (int port : ports) sender.send(port, test::call_start(100, 1234));

  auto ticks = static_cast<int>(seconds / 0.06);
  std::vector<std::vector<Clock::time_point>> sent(count);
  double cpu_start = process_cpu_seconds();
  auto next = Clock::now();
  for (int t = 0; t < ticks; ++t) {
    for (int i = 0; i < count; ++i) {
      sent[i].push_back(Clock::now());
      sender.send(ports[i], block);
    }
    next += std::chrono::milliseconds(60);
    std::this_thread::sleep_until(next);
  }
  // Let the last packets arrive before counting CPU and latency.
  auto packets_of = [&](int i) {
    std::vector<test::ReceivedFrame> out;
    for (auto& f : world.server().frames("/tr" + std::to_string(i))) {
      if (!f.text) out.push_back(f);
    }
    return out;
  };
  test::wait_until([&] {
    for (int i = 0; i < count; ++i) {
      if (packets_of(i).size() < sent[i].size()) return false;
    }
    return true;
  }, std::chrono::seconds(10));
  double cpu = process_cpu_seconds() - cpu_start;

  std::vector<double> latencies_ms;
  std::size_t delivered = 0, expected = 0;
  for (int i = 0; i < count; ++i) {
    auto packets = packets_of(i);
    expected += sent[i].size();
    for (std::size_t k = 0; k < std::min(packets.size(), sent[i].size()); ++k) {
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(packets[k].steady_time - sent[i][k]).count());
      ++delivered;
    }
  }
  double bare = bare_opus_seconds(expected, audio);
  std::printf("%4d channels: %zu/%zu packets, latency median %.2f ms, p99 %.2f ms, "
              "CPU %.4f s per channel-second, %.1fx bare opus_encode\n",
              count, delivered, expected, percentile(latencies_ms, 50), percentile(latencies_ms, 99),
              cpu / count / seconds, bare > 0 ? cpu / bare : NAN);
  std::fflush(stdout);
  for (auto& c : running) c->cleanup();
  udp.shutdown();
}

}  // namespace
}  // namespace vemo

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::string counts = argc > 2 ? argv[2] : "1,10,100";
  std::stringstream ss(counts);
  for (std::string item; std::getline(ss, item, ',');) vemo::run(std::stoi(item), seconds);
  return 0;
}
