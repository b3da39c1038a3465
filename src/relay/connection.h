// One accepted TLS connection of the relay. It reads one HTTP request: a
// WebSocket upgrade on "/<channel id>" becomes a member's channel connection
// (X-Api-Key header checked, then the login message, all within the login
// deadline); anything else gets its plain answer (authorization API, status
// page, metrics) and the connection ends.
//
// Everything of one connection runs on its strand. deliver() may be called
// from any thread: messages waiting for this connection are bounded in count
// and bytes, and a connection over either bound is dropped at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/relay_config.h"

namespace vemo::relay {

class ConnectionRegistry;

// What every connection shares; owned by the server.
struct ServerContext {
  const RelayConfig& config;
  Hub& hub;
  Metrics& metrics;
  boost::asio::ssl::context& tls;
  ConnectionRegistry& registry;
};

class Connection : public Peer, public std::enable_shared_from_this<Connection> {
 public:
  // `socket` must use a strand of its own as executor.
  Connection(ServerContext& ctx, boost::asio::ip::tcp::socket socket, std::uint64_t id);
  ~Connection() override;

  void start();
  void deliver(OutgoingPtr message) override;
  void kick() override;
  // The server is stopping: a close handshake ("going away") when possible.
  void shut_down();

 private:
  using Stream = boost::beast::websocket::stream<
      boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> serve_member(const std::string& channel_id,
                                            const std::string& header_key);
  void on_login_deadline();
  void drop(const char* why);
  void enqueue(OutgoingPtr message);
  void write_front();

  ServerContext& ctx_;
  Stream ws_;
  boost::asio::steady_timer deadline_;

  // Strand only.
  std::deque<OutgoingPtr> queue_;  // front() is being written while non-empty
  bool logged_in_ = false;
  bool joined_ = false;
  bool ended_ = false;
  std::string channel_id_;

  // Any thread: what deliver() has accepted and the writes have not finished.
  std::atomic<std::size_t> pending_messages_{0};
  std::atomic<std::size_t> pending_bytes_{0};
  std::atomic<bool> dropped_{false};
};

}  // namespace vemo::relay
