// A stand-alone loopback audio server and authorization API for tests that
// drive the real program from outside (the browser tests). It prints one JSON
// line with its port, base URL and CA file, then one JSON line per event:
//   {"event":"connection","id":0,"path":"/chan1","api_key":"..."}
//   {"event":"frame","connection":0,"path":"/chan1","text":true,"data":"{...}"}
//   {"event":"frame","connection":0,"path":"/chan1","text":false,"size":57}
// It runs until its standard input closes.
//
//   vemo_test_audio_server '[{"id": "chan1", "name": "North"}]'
#include <iostream>
#include <mutex>
#include <string>

#include "base/json.h"
#include "support/test_server.h"

int main(int argc, char** argv) {
  using vemo::Json;
  using vemo::test::TestAudioServer;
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

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
