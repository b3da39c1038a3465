// One TLS WebSocket connection to the audio server.
//
// run() does the whole life of the connection on the calling thread: resolve,
// connect, TLS handshake (SNI, certificate and host name verified against
// OpenSSL's default trust store), WebSocket handshake with the X-Api-Key
// header, then reads until the connection ends. The handlers run on that
// thread: on_open after the handshake, on_text/on_binary per message, on_error
// when anything fails (connect, handshake, read, a pong not back in time), and
// on_close exactly once at the end, after which run() returns.
//
// send_text/send_binary and close() may be called from any thread; sends are
// queued and written whole, one after another. Sends before the open or after
// the end are dropped.
//
// Time limits: `timeout` bounds each step of setting up (resolve, connect, TLS
// and WebSocket handshakes). Reads have no limit: a channel may stay quiet for
// a long time, and its liveness is checked by the pings instead; a pong missing
// `pong_timeout` after a ping fails the connection. close() sends a close frame
// and gives the server at most a second (or `timeout`, if shorter) to answer
// before the socket is shut. A handler that throws counts as a connection error
// (on_error, then the connection ends). on_close gets the server's close code
// and reason after a close handshake, 1006 and "" otherwise.
//
// The object must outlive run() and every call of send_*/close(); destroy it
// only after run() has returned (or was never called).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vemo {

struct ConnectionHandlers {
  std::function<void()> on_open;
  std::function<void(const std::string& text)> on_text;
  std::function<void(std::span<const std::uint8_t> data)> on_binary;
  std::function<void(const std::string& error)> on_error;
  std::function<void(int code, const std::string& reason)> on_close;
};

struct ConnectionParams {
  std::string host;
  std::uint16_t port = 443;
  std::string target;  // "/<channel id>"
  std::string api_key;
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds pong_timeout{3'000};
  std::chrono::milliseconds timeout{15'000};  // each set-up step, see above
};

class ServerConnection {
 public:
  ServerConnection(ConnectionParams params, ConnectionHandlers handlers);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  void run();
  void send_text(std::string text);
  void send_binary(std::vector<std::uint8_t> data);
  // Starts a close; run() returns soon after. Any thread; safe to repeat.
  void close();
  // "wss://host:port/target", for log lines.
  std::string url() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vemo
