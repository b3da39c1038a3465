// NOT YET WORKING: hangs before its first figure (see the relay report).
// Load harness of vemostream-relay: starts the real program (a child process)
// on loopback with a generated certificate, one sender and N listeners on one
// channel, and prints for each N
//  - throughput: packets relayed per second (deliveries to listeners) while the
//    sender sends as fast as the relay takes them, and the relay's CPU seconds
//    per million deliveries;
//  - real time: the sender sends one packet every 60 ms (one live stream); the
//    relay's CPU share per relayed stream (per listener) and the latency from
//    send to arrival at a listener (median, p99).
// The clients run in this process (their TLS work is not counted as the
// relay's CPU; latency includes it).
//
//   vemo_relay_harness <path of vemostream-relay> [seconds=10] [counts=1,10,100]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "app/json.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::size_t kOpusBytes = 60;  // a typical 60 ms voice packet

std::uint16_t free_tcp_port() {
  net::io_context ioc;
  tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// utime + stime of a process, in seconds.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) - 1;
  return v[std::min(idx, v.size() - 1)];
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string key_of(int i) { return "bench-member-key-" + std::to_string(i); }

void open_ws(Ws& ws, std::uint16_t port, int member) {
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.connect({net::ip::make_address("127.0.0.1"), port});
  sock.set_option(tcp::no_delay(true));
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().handshake(net::ssl::stream_base::client);
  ws.set_option(websocket::stream_base::decorator(
      [k = key_of(member)](websocket::request_type& r) { r.set("X-Api-Key", k); }));
  ws.handshake("localhost", "/bench");
  ws.text(true);
  vemo::Json login = {{"action", "login"}, {"v", 1}, {"api_key", key_of(member)}, {"access_token", nullptr}};
  ws.write(net::buffer(login.dump()));
}

struct Listeners {
  net::io_context ioc;
  net::ssl::context ctx{net::ssl::context::tls_client};
  std::vector<std::unique_ptr<Ws>> streams;
  std::atomic<std::uint64_t> received{0};
  std::mutex mutex;
  std::condition_variable arrived;
  std::uint64_t target = 0;  // notify once received reaches it
  std::vector<double> latencies_ms;
  bool record = false;

  void wait_for(std::uint64_t total) {
    std::unique_lock lock(mutex);
    target = total;
    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return received.load() >= total; });
  }

  net::awaitable<void> read_loop(Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      co_await ws.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      auto data = static_cast<const std::uint8_t*>(buffer.cdata().data());
      if (!ws.got_text() && buffer.size() >= 14 + 8) {
        std::int64_t sent = 0;
        std::memcpy(&sent, data + 14, 8);
        double ms = static_cast<double>(now_ns() - sent) / 1e6;
        std::lock_guard lock(mutex);
        if (record) latencies_ms.push_back(ms);
        if (received.fetch_add(1) + 1 == target) arrived.notify_all();
      }
      buffer.consume(buffer.size());
    }
  }
};

std::vector<std::uint8_t> packet(std::uint64_t id) {
  std::vector<std::uint8_t> p(14 + kOpusBytes, 0);
  p[1] = 1;
  p[12] = static_cast<std::uint8_t>(id >> 8);
  p[13] = static_cast<std::uint8_t>(id);
  std::int64_t t = now_ns();
  std::memcpy(p.data() + 14, &t, 8);
  return p;
}

void run(const std::string& relay_exe, int listeners_count, double seconds) {
  fs::path dir = fs::temp_directory_path() / ("vemo-relay-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::uint16_t port = free_tcp_port();
  vemo::Json members = vemo::Json::array();
  for (int i = 0; i <= listeners_count; ++i) {
    members.push_back({{"id", i + 1}, {"name", "m" + std::to_string(i)}, {"api_key", key_of(i)}, {"channels", {"bench"}}});
  }
  vemo::Json config = {
      {"listen", {{{"address", "127.0.0.1"}, {"port", port}}}},
      {"server_names", {"localhost"}},
      {"threads", 2},
      {"log_level", "warning"},
      {"limits", {{"max_queue_messages", 100000}, {"max_queue_bytes", 64 << 20}}},
      {"channels", {{{"id", "bench"}, {"name", "Bench"}}}},
      {"members", members}};
  std::ofstream(dir / "relay.json") << config.dump(2);

  pid_t pid = fork();
  if (pid == 0) {
    execl(relay_exe.c_str(), relay_exe.c_str(), "--config", (dir / "relay.json").c_str(), nullptr);
    _exit(127);
  }
  // The relay writes its CA on start; wait for it to listen.
  Listeners ls;
  for (int attempt = 0;; ++attempt) {
    try {
      ls.ctx.load_verify_file((dir / "relay-ca.pem").string());
      ls.ctx.set_verify_mode(net::ssl::verify_peer);
      Ws probe(ls.ioc, ls.ctx);
      open_ws(probe, port, 0);
      break;
    } catch (const std::exception&) {
      if (attempt > 100) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (int i = 1; i <= listeners_count; ++i) {
    ls.streams.push_back(std::make_unique<Ws>(ls.ioc, ls.ctx));
    open_ws(*ls.streams.back(), port, i);
    net::co_spawn(ls.ioc, ls.read_loop(*ls.streams.back()), net::detached);
  }
  std::thread reader([&] { ls.ioc.run(); });

  net::io_context sender_ioc;
  Ws sender(sender_ioc, ls.ctx);
  open_ws(sender, port, 0);
  sender.binary(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every login taken
  auto wait_for = [&](std::uint64_t total) { ls.wait_for(total); };

  // Throughput: windows of 200 packets, each waited for before the next.
  std::uint64_t base = ls.received.load();
  std::uint64_t sent = 0;
  double cpu0 = process_cpu(pid);
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds / 2)) {
    for (int i = 0; i < 200; ++i) sender.write(net::buffer(packet(sent++)));
    wait_for(base + (sent - 100) * listeners_count);
  }
  wait_for(base + sent * listeners_count);
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = process_cpu(pid) - cpu0;
  double deliveries = static_cast<double>(sent) * listeners_count;

  // Real time: one packet every 60 ms.
  {
    std::lock_guard lock(ls.mutex);
    ls.record = true;
  }
  base = ls.received.load();
  std::uint64_t rt_sent = 0;
  double rt_cpu0 = process_cpu(pid);
  auto rt0 = Clock::now();
  auto next = rt0;
  while (Clock::now() - rt0 < std::chrono::duration<double>(seconds / 2)) {
    std::this_thread::sleep_until(next);
    sender.write(net::buffer(packet(sent + rt_sent++)));
    next += std::chrono::milliseconds(60);
  }
  wait_for(base + rt_sent * listeners_count);
  double rt_elapsed = std::chrono::duration<double>(Clock::now() - rt0).count();
  double rt_cpu = process_cpu(pid) - rt_cpu0;
  std::vector<double> lat;
  {
    std::lock_guard lock(ls.mutex);
    lat = ls.latencies_ms;
  }

  std::printf("%4d listeners: %9.0f packets relayed/s, %6.2f relay CPU s per 1e6 relayed | "
              "real time: %5.3f%% CPU per relayed stream, latency median %.2f ms p99 %.2f ms (%zu samples)\n",
              listeners_count, deliveries / elapsed, cpu / deliveries * 1e6,
              rt_cpu / rt_elapsed / listeners_count * 100.0, percentile(lat, 50), percentile(lat, 99),
              lat.size());
  std::fflush(stdout);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ls.ioc.stop();
  reader.join();
  ls.streams.clear();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vemostream-relay> [seconds=10] [counts=1,10,100]\n", argv[0]);
    return 2;
  }
  double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
  std::vector<int> counts{1, 10, 100};
  if (argc > 3) {
    counts.clear();
    std::stringstream ss(argv[3]);
    for (std::string item; std::getline(ss, item, ',');) counts.push_back(std::stoi(item));
  }
  for (int n : counts) run(argv[1], n, seconds);
  return 0;
}
