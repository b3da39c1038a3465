// Soak under faults: a handful of real channels (simplestream inputs on UDP,
// the real TLS WebSocket connection, the event loop) carry steady feeds of
// calls while the loopback audio server injects a few hundred faults in the
// middle of their transmissions: connections dropped, half-open, answered
// slowly, malformed frames, stalled TLS handshakes. Afterwards it checks and
// prints: thread and descriptor counts back where they were before the first
// fault, RSS flat (mean of the first third of the run against the last
// third), every transmission on the wire ended by tx_end (one cut by a fault
// is started again on the next connection and ended there), and no audio
// packet outside a tx_start/tx_end pair of its own transmission.
//
//   vemo_soak_harness [faults=300] [channels=4] [seed=1]
//
// Deadlines are shortened (ping every 250 ms, pong within 750 ms, 1 s per
// set-up step, reconnection 100 ms after a close) so that a few hundred
// faults fit in a few minutes. Exit status 0 when every check passes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/app_context.h"
#include "base/clock.h"
#include "base/config_store.h"
#include "base/event_loop.h"
#include "base/logging.h"
#include "base/page_link.h"
#include "channel/channel.h"
#include "sources/datagrams.h"
#include "sources/source_services.h"
#include "sources/udp_socket_manager.h"
#include "support/chaos.h"
#include "support/process_counts.h"
#include "support/quick_connection.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "support/wire_audit.h"

namespace vemo {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kTalkgroup = 100;

// Calls of 1.2 to 2.4 s with 0.9 s of quiet between them (the silence rule
// ends each transmission 0.55 s after its last datagram), on every port, each
// port at its own phase.
class Feeder {
 public:
  explicit Feeder(std::vector<int> ports) : ports_(std::move(ports)) {}
  ~Feeder() { stop(); }

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  std::size_t blocks() const { return blocks_.load(); }

 private:
  void run(std::stop_token stop) {
    const auto audio = test::tone(480);
    const auto block = test::audio_block(kTalkgroup, audio, 8000, 1234);
    const auto call_start = test::call_start(kTalkgroup, 1234);
    test::LoopbackSender sender;
    constexpr int kCallTicks[] = {20, 30, 40, 25, 35};
    constexpr int kQuietTicks = 15;
    std::vector<int> tick_in_cycle(ports_.size());
    for (std::size_t i = 0; i < ports_.size(); ++i) tick_in_cycle[i] = static_cast<int>(i * 7);
    std::vector<int> call(ports_.size(), 0);
    auto next = SteadyClock::now();
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < ports_.size(); ++i) {
        const int length = kCallTicks[call[i] % std::size(kCallTicks)];
        const int t = tick_in_cycle[i]++;
        if (t == 0) sender.send(ports_[i], call_start);
        if (t < length) {
          sender.send(ports_[i], block);
          ++blocks_;
        }
        if (t + 1 >= length + kQuietTicks) {
          tick_in_cycle[i] = 0;
          ++call[i];
        }
      }
      next += 60ms;
      std::this_thread::sleep_until(next);
    }
  }

  std::vector<int> ports_;
  std::atomic<std::size_t> blocks_{0};
  std::jthread thread_;
};

double mean(const std::vector<long>& v, std::size_t from, std::size_t to) {
  if (to <= from) return 0;
  return std::accumulate(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to),
                         0.0) /
         static_cast<double>(to - from);
}

int run(std::size_t fault_count, int channel_count, std::uint32_t seed) {
  log::root()->set_level(spdlog::level::critical);  // hundreds of expected connection errors

  test::TestAudioServer server;
  server.set_binary_record_limit(14);  // the packet header is all the audit reads
  test::TempDir dir;
  EventLoop loop{2};
  UDPSocketManager udp{loop, SystemClock::instance()};
  ConfigStore config(dir / "config.json");
  PageLink page(false, SystemClock::instance());

  Json channels = Json::object();
  std::vector<int> ports;
  std::vector<std::string> ids;
  for (int i = 0; i < channel_count; ++i) {
    const int port = test::free_udp_port();
    ports.push_back(port);
    ids.push_back("soak" + std::to_string(i));
    channels[ids.back()] = {{"mode", "VOX"},
                            {"input_device",
                             {{"name", "trunk-recorder simplestream via UDP"},
                              {"port", port},
                              {"talkgroups", {kTalkgroup}}}}};
  }
  config.replace(Json{{"api_key", "soak-key"}, {"channels", channels}});
  AppContext ctx{config, page, SystemClock::instance(), loop,
                 {server.base_url(), "localhost", server.port()}};
  ctx.reconnect_delay = 100ms;
  const SourceServices services{config, &udp, nullptr, nullptr};
  test::QuickDeadlines deadlines;
  deadlines.pong_timeout = 750ms;
  auto connect = test::quick_connection_factory(deadlines);

  std::vector<std::shared_ptr<Channel>> running;
  for (const auto& id : ids) {
    running.push_back(Channel::create(
        id, ctx,
        [&services](ChannelOps& ch, const boost::asio::any_io_executor& strand) {
          return make_input_source(ch, strand, services);
        },
        connect));
  }
  auto all_connected = [&] {
    return std::all_of(running.begin(), running.end(), [](auto& c) { return c->connected(); });
  };
  if (!test::wait_until(all_connected, 30s)) {
    std::printf("channels did not connect\n");
    return 1;
  }

  // Warm: every channel connected and carrying calls before the counts are taken.
  Feeder feeder(ports);
  feeder.start();
  std::this_thread::sleep_for(3s);
  const std::size_t threads_before = test::thread_count();
  const std::size_t fds_before = test::fd_count();
  const std::size_t connections_before = server.connections().size();

  test::ChaosTiming timing;
  timing.half_open_release = 2s;
  test::ChaosSchedule chaos({test::kAllFaults.begin(), test::kAllFaults.end()}, 10, seed, timing);
  chaos.limit(fault_count);
  const auto started = SteadyClock::now();
  server.set_frame_hook(chaos.hook());
  std::vector<long> rss;
  std::size_t peak_threads = threads_before, peak_fds = fds_before;
  while (chaos.injected() < fault_count) {
    std::this_thread::sleep_for(250ms);
    rss.push_back(test::rss_kib());
    peak_threads = std::max(peak_threads, test::thread_count());
    peak_fds = std::max(peak_fds, test::fd_count());
    if (SteadyClock::now() - started > 30min) break;
  }
  const double fault_seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  server.set_frame_hook(nullptr);

  // Settle: every channel back and carrying calls (the feeder's thread and
  // socket are counted on both sides); the server's ends of cut connections
  // go when their release comes.
  const bool reconnected = test::wait_until(all_connected, 30s);
  std::this_thread::sleep_for(3s);
  test::wait_until([&] {
    return test::thread_count() <= threads_before && test::fd_count() <= fds_before &&
           server.stalls_open() == 0;
  }, 15s);
  const std::size_t threads_after = test::thread_count();
  const std::size_t fds_after = test::fd_count();
  // The feeds stop, and the silence rule ends the last transmissions.
  feeder.stop();
  std::this_thread::sleep_for(1500ms);

  test::WireAudit total;
  std::size_t last_open = 0;
  for (const auto& id : ids) {
    total.add_path(server, "/" + id);
    std::optional<int> last;
    for (const auto& c : server.connections()) {
      if (c.path == "/" + id) last = c.id;
    }
    test::WireAudit final_connection;
    if (last) final_connection.add_connection(server.frames_of(*last));
    last_open += final_connection.open_at_end;
  }
  std::size_t ending_faults = 0;
  for (auto [fault, n] : chaos.injected_by_kind()) {
    if (test::ends_connection(fault)) ending_faults += static_cast<std::size_t>(n);
  }

  const std::size_t third = rss.size() / 3;
  const double rss_first = mean(rss, 0, third) / 1024.0;
  const double rss_last = mean(rss, rss.size() - third, rss.size()) / 1024.0;

  std::printf("soak: %d channels, %zu faults in %.0f s, %zu datagram blocks fed, %zu reconnections "
              "(%zu TLS handshakes stalled)\n",
              channel_count, chaos.injected(), fault_seconds, feeder.blocks(),
              server.connections().size() - connections_before, server.stalled_handshakes());
  std::printf("faults:");
  for (auto [fault, n] : chaos.injected_by_kind()) std::printf(" %s %d,", test::fault_name(fault), n);
  std::printf("\n");
  std::printf("threads: %zu before, %zu after (peak %zu) | fds: %zu before, %zu after (peak %zu)\n",
              threads_before, threads_after, peak_threads, fds_before, fds_after, peak_fds);
  std::printf("RSS: %.1f MiB mean of the first third, %.1f MiB of the last third (%+.1f%%); "
              "of that, the server's record of %zu frames is about %.1f MiB\n",
              rss_first, rss_last, rss_first > 0 ? 100.0 * (rss_last - rss_first) / rss_first : 0.0,
              total.packets + total.starts + total.ends + total.logins,
              static_cast<double>((total.packets + total.starts + total.ends + total.logins) *
                                  (sizeof(test::ReceivedFrame) + 64)) /
                  (1024.0 * 1024.0));
  std::printf("wire: %zu connections, %zu tx_start, %zu tx_end, %zu cut by a fault "
              "(%zu connection-ending faults), %zu still open on a last connection | "
              "%zu packets, %zu outside a transmission, %zu of another transmission, "
              "%zu tx_start while open, %zu tx_end while none open\n",
              total.connections, total.starts, total.ends, total.open_at_end, ending_faults,
              last_open, total.packets, total.packets_outside, total.packets_foreign,
              total.starts_while_open, total.ends_while_closed);

  const bool ok = reconnected && chaos.injected() >= fault_count && threads_after <= threads_before &&
                  fds_after <= fds_before && rss_last <= rss_first * 1.10 + 1.0 && total.clean() &&
                  total.ends + total.open_at_end == total.starts && last_open == 0 &&
                  total.open_at_end <= ending_faults;
  std::printf("%s\n", ok ? "PASS" : "FAIL");

  for (auto& c : running) c->cleanup();
  running.clear();
  udp.shutdown();
  loop.stop();
  loop.join();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vemo

int main(int argc, char** argv) {
  const std::size_t faults = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const int channels = argc > 2 ? std::atoi(argv[2]) : 4;
  const auto seed = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1);
  return vemo::run(faults, channels, seed);
}
