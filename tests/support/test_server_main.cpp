// A stand-alone loopback audio server and authorization API for tests that
// drive the real program from outside (the browser tests). It prints one JSON
// line with its port, base URL and CA file, then one JSON line per event:
//   {"event":"connection","id":0,"path":"/chan1","api_key":"..."}
//   {"event":"frame","connection":0,"path":"/chan1","text":true,"data":"{...}"}
//   {"event":"frame","connection":0,"path":"/chan1","text":false,"size":57}
// It runs until its standard input closes. A line on standard input
//   {"play":{"path":"/chan1","member":7,"name":"Engine 7","packets":40}}
// plays another member's transmission to the newest connection on that path:
// tx_start, a 1 kHz tone as 16 kHz Opus packets every 60 ms, tx_end; then
//   {"event":"played","path":"/chan1","packets":40}
//
//   vemo_test_audio_server '[{"id": "chan1", "name": "North"}]'
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "channel/messages.h"
#include "channel/opus_encoder.h"
#include "support/test_server.h"

namespace {

using vemo::Json;
using vemo::test::TestAudioServer;

// The newest connection on `path`, or -1.
int newest_connection(TestAudioServer& server, const std::string& path) {
  int id = -1;
  for (const auto& c : server.connections()) {
    if (c.path == path) id = c.id;
  }
  return id;
}

// Another member's transmission as the server relays it: the control
// messages and packets with the 14-byte header, paced in real time.
int play(TestAudioServer& server, const Json& order) {
  const std::string path = order.value("path", "/chan1");
  const int connection = newest_connection(server, path);
  if (connection < 0) return 0;
  const auto member = order.value("member", std::uint32_t{7});
  const auto random = order.value("random", std::uint16_t{4242});
  const int packets = order.value("packets", 40);
  Json control = {{"v", 1}, {"channelId", path.substr(1)}, {"sendingMemberId", member},
                  {"clientSwName", "Vemo-Stream"}, {"clientRandomId", random},
                  {"priority", 3}, {"type", 1}, {"sourceName", order.value("name", "Remote")}};
  control["action"] = "tx_start";
  server.send_text(connection, control.dump());

  constexpr int kRate = 16000, kChunk = kRate * 60 / 1000;
  vemo::OpusEncoder encoder(kRate);
  std::vector<std::int16_t> chunk(kChunk);
  auto next = std::chrono::steady_clock::now();
  for (int n = 0; n < packets; ++n) {
    for (int i = 0; i < kChunk; ++i) {
      double t = static_cast<double>(n * kChunk + i) / kRate;
      chunk[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    server.send_binary(connection, vemo::build_audio_packet(static_cast<int>(member), random, 1,
                                                           static_cast<std::uint64_t>(n), encoder.encode(chunk)));
    next += std::chrono::milliseconds(60);
    std::this_thread::sleep_until(next);
  }
  control["action"] = "tx_end";
  server.send_text(connection, control.dump());
  return packets;
}

}  // namespace

int main(int argc, char** argv) {
  using vemo::test::TestCa;

  std::mutex out_mutex;
  auto emit = [&](const Json& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line.dump() << std::endl;
  };

  TestAudioServer server;
  server.set_channels_answer(200, argc > 1 ? argv[1] : "[]");
  std::size_t seen_connections = 0;
  server.set_frame_hook([&](TestAudioServer& s, const vemo::test::ReceivedFrame& frame) {
    auto conns = s.connections();
    for (; seen_connections < conns.size(); ++seen_connections) {
      const auto& c = conns[seen_connections];
      emit({{"event", "connection"}, {"id", c.id}, {"path", c.path}, {"api_key", c.api_key}});
    }
    std::string path = conns.at(frame.connection_id).path;
    if (frame.text) {
      emit({{"event", "frame"}, {"connection", frame.connection_id}, {"path", path},
            {"text", true}, {"data", frame.data}});
    } else {
      emit({{"event", "frame"}, {"connection", frame.connection_id}, {"path", path},
            {"text", false}, {"size", frame.data.size()}});
    }
  });
  emit({{"event", "ready"},
        {"port", server.port()},
        {"base_url", server.base_url()},
        {"ca_file", TestCa::shared().ca_file().string()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    Json order = Json::parse(line, nullptr, false);
    if (order.is_object() && order.contains("play")) {
      const Json& p = order["play"];
      int sent = play(server, p);
      emit({{"event", "played"}, {"path", p.value("path", "/chan1")}, {"packets", sent}});
    }
  }
  return 0;
}
