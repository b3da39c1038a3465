// TestAudioServer: a TLS server on 127.0.0.1 (ephemeral port) that stands in
// for the audio server and the authorization API in tests.
//
//  - GET of any path ending in "apikey/channels" gets the configured answer;
//    other plain requests get 404. Each request's headers are recorded.
//  - A WebSocket upgrade on any other path ("/<channel id>") is accepted
//    (or answered 403 while refusing); its X-Api-Key and path are recorded, and
//    so is every frame the client sends, per connection, with arrival times.
//
// It runs its own thread; every method may be called from any thread,
// including from a frame hook (which runs on the server's thread with no lock
// held). Connection ids are 0, 1, 2, ... in arrival order and index
// connections(). One mutex guards all recorded state; the waits use it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace vemo::test {

struct ReceivedFrame {
  int connection_id = 0;
  std::size_t index = 0;  // position among its connection's frames
  bool text = false;
  std::string data;  // the payload bytes as received
  std::chrono::steady_clock::time_point steady_time;

  std::vector<std::uint8_t> bytes() const { return {data.begin(), data.end()}; }
};

struct ConnectionInfo {
  int id = 0;
  std::string path;     // request target, e.g. "/chan1"
  std::string api_key;  // the handshake's X-Api-Key, "" when absent
  bool open = true;     // false once it ended, whichever side ended it
  int close_code = 0;   // client's close code after a close handshake; 0 when none
};

struct HttpRequestInfo {
  std::string target;
  std::string api_key;       // X-Api-Key, "" when absent
  std::string content_type;  // Content-Type, "" when absent
};

class TestAudioServer {
 public:
  using Millis = std::chrono::milliseconds;
  using FramesDone = std::function<bool(const std::vector<ReceivedFrame>&)>;
  // Called on the server thread for each received frame, after it is recorded.
  using FrameHook = std::function<void(TestAudioServer&, const ReceivedFrame&)>;

  // Serves `cert` (default: "localhost" from the shared CA, which also makes
  // this process trust that CA).
  explicit TestAudioServer(const CertFiles& cert = TestCa::shared().localhost());
  ~TestAudioServer();
  TestAudioServer(const TestAudioServer&) = delete;
  TestAudioServer& operator=(const TestAudioServer&) = delete;

  std::uint16_t port() const;
  // "https://localhost:<port>/": an API base URL; append "apikey/channels".
  std::string base_url() const;

  // Authorization API. The default answer is 200 with "[]".
  void set_channels_answer(int status, std::string body);
  std::vector<HttpRequestInfo> http_requests() const;

  // What arrived. frames(path) merges all connections on `path` in arrival order.
  std::vector<ConnectionInfo> connections() const;
  std::vector<ReceivedFrame> frames(const std::string& path) const;
  std::vector<ReceivedFrame> frames_of(int connection_id) const;

  // Waits with a deadline; each returns whether the condition came true.
  bool wait_for_connections(std::size_t count, Millis timeout = Millis(10'000)) const;
  bool wait_for_frames(const std::string& path, std::size_t count,
                       Millis timeout = Millis(10'000)) const;
  bool wait_for_frames(const std::string& path, const FramesDone& done,
                       Millis timeout = Millis(10'000)) const;
  bool wait_for_closed(int connection_id, Millis timeout = Millis(10'000)) const;

  // Controls. Unknown or ended connections are ignored.
  void send_text(int connection_id, std::string text);
  void send_binary(int connection_id, std::vector<std::uint8_t> data);
  // Sends a ping, in turn with the messages queued before it, and waits for
  // its pong: the round trip, or nothing when none came within `timeout`.
  std::optional<std::chrono::microseconds> ping_round_trip(int connection_id,
                                                           Millis timeout = Millis(5'000));
  void close(int connection_id, int code = 1000, std::string reason = "");  // close handshake
  void drop(int connection_id);  // TCP closed without a close frame (client sees 1006)
  void set_refuse_upgrades(bool refuse);  // while true, upgrades get 403
  // While false, connections opened afterwards are never read: they answer no
  // ping (Beast answers them only while reading) and record no frames.
  void set_answer_pings(bool answer);
  void set_frame_hook(FrameHook hook);  // empty hook: none
  // Binary frames received from now on are recorded only up to `bytes` (an
  // audio packet's header is 14), so that long runs stay small.
  void set_binary_record_limit(std::size_t bytes);

  // Faults, for chaos tests. Unknown or ended connections are ignored.
  // Stops reading an open connection without closing it, as a peer that went
  // away without a word: from now on no frame is recorded and no ping is
  // answered. The server closes the socket `release_after` later.
  void stop_reading(int connection_id, Millis release_after = Millis(5'000));
  // Answers slowly: each of the next `reads` reads waits `delay` first, so
  // pongs and the recording of frames come that much later.
  void slow_reads(int connection_id, Millis delay, int reads);
  // Writes bytes onto the TLS stream as they are, outside the WebSocket
  // framing (see support/chaos.h for malformed frames), in order with sends;
  // with `then_drop` the TCP connection is closed right after them.
  void send_raw(int connection_id, std::vector<std::uint8_t> bytes, bool then_drop = false);
  // The next `count` TCP connections get no TLS handshake: the server reads
  // and discards what the client sends until the client gives up.
  void stall_handshakes(int count);
  // TCP connections held that way so far, and those still held.
  std::size_t stalled_handshakes() const;
  std::size_t stalls_open() const;

  // A hook that closes a connection right after its first text frame (the login).
  static FrameHook close_after_first_text(int code = 1000);

 private:
  class Impl;
  friend class WsSession;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::test
