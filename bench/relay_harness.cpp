// Relay harness: the real relay (a separate process) relaying one sender's
// transmission to N listeners on one channel, all clients in this process on
// the bridge's own connection code over loopback TLS.
//
//   vemo_relay_harness <path to vemostream-relay> [seconds=5] [listener counts=1,10,100] [rate=1]
//
// The sender sends one packet per 60 ms (times `rate`: 10 sends ten times as
// fast, to find the relay's limit); each packet carries its send time, so
// every listener measures the relay latency (send to receipt, both clocks of
// this process). The relay's own CPU is read from /proc, so the clients' TLS
// work is not counted. Per count it prints packets sent, packets relayed (and
// how many listeners missed), relayed packets per second, the relay's CPU
// (percent of one core) and that CPU per relayed stream, and the latency
// median and p99.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/event_loop.h"
#include "base/json.h"
#include "base/tls_client.h"
#include "channel/connection.h"
#include "channel/messages.h"
#include "process_stats.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace vemo {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint16_t free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool port_answers(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

// Latency samples of every listener, in ms.
struct Tally {
  std::mutex mutex;
  std::vector<double> latency_ms;
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> opened{0};

  void note(std::span<const std::uint8_t> packet) {
    if (packet.size() < 14 + sizeof(std::int64_t)) return;
    std::int64_t sent = 0;
    std::memcpy(&sent, packet.data() + 14, sizeof sent);
    const double ms = static_cast<double>(now_ns() - sent) / 1e6;
    received++;
    std::lock_guard l(mutex);
    latency_ms.push_back(ms);
  }
};

std::shared_ptr<Connection> connect(EventLoop& loop, std::uint16_t port, const std::string& key, Tally* tally,
                                    std::atomic<bool>* open_flag) {
  ConnectionParams params;
  params.host = "localhost";
  params.port = port;
  params.target = "/bench";
  params.api_key = key;
  params.timeout = 10s;
  static const auto factory = server_connection_factory(make_client_tls_context());
  auto self = std::make_shared<std::weak_ptr<Connection>>();
  ConnectionHandlers h;
  h.on_open = [self, key, tally, open_flag] {
    if (auto c = self->lock()) c->send(to_wire_json(login_message(key)));
    if (tally) tally->opened++;
    if (open_flag) *open_flag = true;
  };
  h.on_text = [](const std::string&) {};
  h.on_binary = [tally](std::span<const std::uint8_t> d) {
    if (tally) tally->note(d);
  };
  h.on_close = [](int, const std::string&) {};
  auto connection = factory(params, h, loop.make_strand());
  *self = connection;
  connection->start();
  return connection;
}

void run(const std::string& program, int listeners, double seconds, double rate) {
  test::TempDir dir;
  const auto& cert = test::TestCa::shared().localhost();
  const std::uint16_t port = free_tcp_port();
  Json members = Json::array();
  auto key_of = [](int id) { return "bench-key-" + std::to_string(1000000 + id); };
  for (int id = 1; id <= listeners + 1; ++id) {
    members.push_back({{"id", id}, {"name", "member " + std::to_string(id)}, {"api_key", key_of(id)},
                       {"channels", {"bench"}}});
  }
  const std::string config = (dir.path() / "relay.json").string();
  std::ofstream(config) << Json{{"listen", {{{"address", "127.0.0.1"}, {"port", port}}}},
                                {"tls", {{"cert_file", cert.cert.string()}, {"key_file", cert.key.string()}}},
                                {"log_level", "warning"},
                                {"limits", {{"max_connections", listeners + 16}}},
                                {"channels", {{{"id", "bench"}, {"name", "Bench"}}}},
                                {"members", members}}
                               .dump(2);
  const pid_t relay = bench::spawn({program, "--config", config}, dir.path().string(), {});
  if (relay < 0 || !test::wait_until([&] { return port_answers(port); }, 10s)) {
    std::ifstream err(dir.path() / "stderr.txt");
    std::string why((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    std::printf("%4d listeners: the relay did not start: %s\n", listeners, why.c_str());
    if (relay > 0) kill(relay, SIGKILL), waitpid(relay, nullptr, 0);
    return;
  }

  Tally tally;
  {
    EventLoop loop(2);  // outlives the connections, whose sockets live on it
    std::vector<std::shared_ptr<Connection>> connections;
    for (int i = 0; i < listeners; ++i) connections.push_back(connect(loop, port, key_of(i + 2), &tally, nullptr));
    std::atomic<bool> sender_open{false};
    auto sender = connect(loop, port, key_of(1), nullptr, &sender_open);
    const bool all_open = test::wait_until(
        [&] { return sender_open && tally.opened.load() == static_cast<std::size_t>(listeners); }, 30s);
    // The logins are answered by nothing: give the relay a moment to file them.
    std::this_thread::sleep_for(500ms);

    TransmissionInfo tx{"bench", 0, 4242, "bench", 1.7e9, unix_seconds_to_four_byte_key(1.7e9)};
    sender->send(to_wire_json(tx_start_message(tx)));
    const auto period = std::chrono::duration<double>(0.06 / rate);
    const auto packets = static_cast<std::uint64_t>(seconds / 0.06 * rate);
    std::vector<std::uint8_t> payload(120, 0x5a);
    const double cpu_before = bench::process_cpu(relay);
    const auto start = Steady::now();
    for (std::uint64_t id = 0; id < packets; ++id) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Steady::duration>(period * id));
      const std::int64_t sent = now_ns();
      std::memcpy(payload.data(), &sent, sizeof sent);
      sender->send(build_audio_packet(0, tx.client_random_id, tx.start_time_key, id, payload));
    }
    const std::size_t expected = packets * static_cast<std::size_t>(listeners);
    test::wait_until([&] { return tally.received.load() >= expected; }, 10s);
    const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
    const double cpu = bench::process_cpu(relay) - cpu_before;
    sender->send(to_wire_json(tx_end_message(tx, 1.7e9 + seconds)));
    auto [threads, rss] = bench::threads_and_rss(relay);

    const std::size_t got = tally.received.load();
    std::lock_guard l(tally.mutex);
    std::printf(
        "%4d listeners%s: %llu sent, %zu relayed (%zu missing), %.0f relayed packets/s, relay CPU %.2f%% "
        "(%.4f%% per stream), latency median %.2f ms p99 %.2f ms, relay %d threads %.1f MiB\n",
        listeners, all_open ? "" : " (not all connected)", static_cast<unsigned long long>(packets), got,
        expected > got ? expected - got : 0, static_cast<double>(got) / elapsed, cpu / elapsed * 100,
        cpu / elapsed * 100 / listeners, bench::percentile(tally.latency_ms, 50),
        bench::percentile(tally.latency_ms, 99), threads, rss);
    std::fflush(stdout);
    for (auto& c : connections) c->close();
    sender->close();
    std::this_thread::sleep_for(200ms);
  }
  kill(relay, SIGTERM);
  waitpid(relay, nullptr, 0);
}

}  // namespace
}  // namespace vemo

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path to vemostream-relay> [seconds=5] [listener counts=1,10,100] [rate=1]\n",
                 argv[0]);
    return 2;
  }
  const double seconds = argc > 2 ? std::stod(argv[2]) : 5;
  std::vector<int> counts;
  std::string list = argc > 3 ? argv[3] : "1,10,100";
  for (std::size_t pos = 0; pos < list.size();) {
    std::size_t comma = list.find(',', pos);
    counts.push_back(std::stoi(list.substr(pos, comma - pos)));
    pos = comma == std::string::npos ? list.size() : comma + 1;
  }
  const double rate = argc > 4 ? std::stod(argv[4]) : 1;
  for (int n : counts) vemo::run(argv[1], n, seconds, rate);
  return 0;
}
