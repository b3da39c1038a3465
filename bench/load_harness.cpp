// Load harness: the real program (a separate process) carrying N simplestream
// channels fed in real time, against the loopback TLS audio server in this
// process. The program's own CPU, threads and memory are read from /proc, so
// the server's TLS work is not counted.
//
//   vemo_load_harness <path to vemostream> [seconds=5] [channel counts=1,10,100,200] [burst]
//
// The channels' datagrams are spread over each 60 ms period, as independent
// feeds arrive; with "burst" every channel's datagram is sent at once (the
// latency then includes the wait behind every other channel's encode).
// Per count it prints: first login after start; idle CPU, threads and RSS
// with every channel connected; CPU per channel-second while fed, against a
// bare opus_encode of the same audio measured in this run; datagram-to-server
// latency (median, p99); packets delivered and late (more than one 60 ms
// period after the datagram was sent).
#include <opus/opus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "process_stats.h"
#include "sources/datagrams.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/wait.h"


namespace vemo {
namespace {

using bench::percentile;
using bench::process_cpu;
using bench::threads_and_rss;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of a bare opus_encode of `chunks` 60 ms chunks of `audio` at 8 kHz.
double bare_opus_seconds(std::size_t chunks, const std::vector<std::int16_t>& audio) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(8000, 1, OPUS_APPLICATION_AUDIO, &error);
  unsigned char out[4000];
  const double start = thread_cpu();
  for (std::size_t i = 0; i < chunks; ++i) {
    if (opus_encode(enc, audio.data(), static_cast<int>(audio.size()), out, sizeof out) < 0) break;
  }
  const double used = thread_cpu() - start;
  opus_encoder_destroy(enc);
  return used;
}

pid_t spawn_bridge(const std::string& program, const std::string& config, const std::string& dir,
                   const std::vector<std::string>& env_extra) {
  return bench::spawn({program, "--headless", "--nogui", "-c", config}, dir, env_extra,
                      {"API_URL_PROD=", "AUDIO_SERVER_"});
}

void run(const std::string& program, int count, double seconds, bool burst) {
  test::TestAudioServer server;
  test::TempDir dir;
  Json channels = Json::object(), authorized = Json::array();
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const int port = test::free_udp_port();
    ports.push_back(port);
    const std::string id = "tr" + std::to_string(i);
    channels[id] = {{"mode", "VOX"},
                    {"input_device",
                     {{"name", "trunk-recorder simplestream via UDP"},
                      {"port", port},
                      {"talkgroups", {100}}}}};
    authorized.push_back({{"id", id}, {"name", id}});
  }
  server.set_channels_answer(200, authorized.dump());
  const auto config = dir.path() / "config.json";
  std::ofstream(config) << Json{{"api_key", "bench-key"}, {"log_level", "WARNING"},
                                {"channels", channels}}
                               .dump(2);

  const auto started = Clock::now();
  const pid_t pid = spawn_bridge(program, config.string(), dir.path().string(),
                          {"API_URL_PROD=" + server.base_url(), "AUDIO_SERVER_URL_PROD=localhost",
                           "AUDIO_SERVER_PORT_PROD=" + std::to_string(server.port()),
                           "SSL_CERT_FILE=" + test::TestCa::shared().ca_file().string(),
                           "SSL_CERT_DIR=" + (dir.path() / "certs").string()});
  if (pid < 0) {
    std::printf("cannot start %s\n", program.c_str());
    return;
  }
  if (!server.wait_for_frames("/tr0", 1, 30s)) {
    std::printf("%4d channels: no login within 30 s\n", count);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return;
  }
  const double first_login = seconds_since(started);
  test::wait_until(
      [&] {
        for (int i = 0; i < count; ++i) {
          if (server.frames("/tr" + std::to_string(i)).empty()) return false;
        }
        return true;
      },
      60s);

  // Idle: every channel connected, nothing fed.
  std::this_thread::sleep_for(1s);
  const double idle_seconds = 5;
  const double idle_start = process_cpu(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  const double idle_cpu = process_cpu(pid) - idle_start;
  const auto [idle_threads, idle_rss] = threads_and_rss(pid);

  // Load: one 60 ms block per channel every 60 ms.
  test::LoopbackSender sender;
  const auto audio = test::tone(480);
  const auto block = test::audio_block(100, audio, 8000, 1234);
  for (int port : ports) sender.send(port, test::call_start(100, 1234));
  std::this_thread::sleep_for(200ms);
  std::vector<std::size_t> base(count);
  auto packets_of = [&](int i) {
    std::vector<test::ReceivedFrame> out;
    for (auto& f : server.frames("/tr" + std::to_string(i))) {
      if (!f.text) out.push_back(f);
    }
    return out;
  };
  const int ticks = static_cast<int>(seconds / 0.06);
  std::vector<std::vector<Clock::time_point>> sent(count);
  const double load_start = process_cpu(pid);
  int peak_threads = 0;
  double peak_rss = 0;
  auto next = Clock::now();
  for (int t = 0; t < ticks; ++t) {
    for (int i = 0; i < count; ++i) {
      // Spread over the period as independent feeds arrive, or all at once.
      if (!burst) std::this_thread::sleep_until(next + 60ms * i / count);
      sent[i].push_back(Clock::now());
      sender.send(ports[i], block);
    }
    if (t % 16 == 0) {
      auto [threads, rss] = threads_and_rss(pid);
      peak_threads = std::max(peak_threads, threads);
      peak_rss = std::max(peak_rss, rss);
    }
    next += 60ms;
    std::this_thread::sleep_until(next);
  }
  test::wait_until(
      [&] {
        for (int i = 0; i < count; ++i) {
          if (packets_of(i).size() < sent[i].size()) return false;
        }
        return true;
      },
      5s);
  const double load_cpu = process_cpu(pid) - load_start;

  std::vector<double> latencies_ms;
  std::size_t delivered = 0, expected = 0, late = 0;
  for (int i = 0; i < count; ++i) {
    auto packets = packets_of(i);
    expected += sent[i].size();
    for (std::size_t k = 0; k < std::min(packets.size(), sent[i].size()); ++k) {
      const double ms =
          std::chrono::duration<double, std::milli>(packets[k].steady_time - sent[i][k]).count();
      latencies_ms.push_back(ms);
      if (ms > 60) ++late;
      ++delivered;
    }
  }
  const double bare = bare_opus_seconds(expected, audio);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;

  std::printf(
      "%4d channels: first login %.3f s | idle: %.3f%% of a core, %d threads, %.1f MiB | "
      "fed: %.5f s CPU per channel-second = %.3fx bare opus_encode, %d threads, %.1f MiB | "
      "latency median %.2f ms, p99 %.2f ms | %zu/%zu packets, %zu late | SIGTERM exit %s\n",
      count, first_login, 100.0 * idle_cpu / idle_seconds, idle_threads, idle_rss,
      load_cpu / count / seconds, bare > 0 ? load_cpu / bare : NAN, peak_threads, peak_rss,
      percentile(latencies_ms, 50), percentile(latencies_ms, 99), delivered, expected, late,
      clean ? "0" : "not clean");
  std::fflush(stdout);
}

}  // namespace
}  // namespace vemo

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vemostream> [seconds] [counts] [burst]\n", argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  std::stringstream counts(argc > 3 ? argv[3] : "1,10,100,200");
  const bool burst = argc > 4 && std::string(argv[4]) == "burst";
  for (std::string item; std::getline(counts, item, ',');) {
    vemo::run(argv[1], std::stoi(item), seconds, burst);
  }
  return 0;
}
