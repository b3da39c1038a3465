// The channel's link to the audio server, behind a small interface so that
// channel tests can use a fake; ServerConnection is the real one (TLS
// WebSocket). A connection is used once: start() connects, the handlers run
// on the executor the connection was built with (the channel's strand), and
// on_close runs exactly once at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

namespace vemo {

// A whole message for the server: text (control) or bytes (an audio packet).
using WireMessage = std::variant<std::string, std::vector<std::uint8_t>>;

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
  std::chrono::milliseconds timeout{15'000};  // each set-up step
  // A longer message from the server fails the connection; a text message
  // nested deeper is dropped (logged) before any handler sees it. Control
  // messages and audio packets are far smaller and flatter.
  std::size_t max_message_bytes = 1 << 20;
  std::size_t max_message_depth = 32;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start() = 0;
  // Any thread; on the connection's executor the message is queued at once
  // (no hand-off). Messages are written whole, in order; those sent before
  // the open or after the end are dropped.
  virtual void send(WireMessage message) = 0;
  // Starts a close: queued messages go first, then the close handshake, all
  // within about a second; on_close follows. Any thread; safe to repeat.
  virtual void close() = 0;
  // "wss://host:port/target", for log lines.
  virtual std::string url() const = 0;
};

using ConnectionFactory = std::function<std::shared_ptr<Connection>(
    ConnectionParams params, ConnectionHandlers handlers,
    const boost::asio::any_io_executor& executor)>;

// Builds ServerConnections that share `tls` (the client settings and trust store).
ConnectionFactory server_connection_factory(std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace vemo
