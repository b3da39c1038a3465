// A relay on 127.0.0.1 for tests, serving the shared test CA's "localhost"
// certificate (which this process trusts), and its clients: BridgeClient is
// the bridge's own connection code; RawClient is a bare TLS WebSocket whose
// reading the test controls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.h"
#include "channel/messages.h"
#include "base/event_loop.h"
#include "base/tls_client.h"
#include "channel/connection.h"
#include "relay/relay_config.h"
#include "relay/relay_server.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace vemo::relay::test {

using namespace std::chrono_literals;

// Channels "ops" (single), "mix" (mix) and "club" (single); members
// alice (1, all), bob (2, all), carol (3, all), dave (7, only "club").
inline Json test_config(const Json& limits = Json::object()) {
  Json doc = Json::parse(R"({
    "listen": [{"address": "127.0.0.1", "port": 0}],
    "threads": 2,
    "log_level": "warning",
    "channels": [
      {"id": "ops", "name": "Operations", "description": "Dispatch"},
      {"id": "mix", "name": "Mixed", "floor": "mix"},
      {"id": "club", "name": "Club"}
    ],
    "members": [
      {"id": 1, "name": "Alice", "api_key": "alice-key-0001", "channels": ["*"]},
      {"id": 2, "name": "Bob", "api_key": "bob-key-00002", "channels": ["*"]},
      {"id": 3, "name": "Carol", "api_key": "carol-key-0003", "channels": ["*"]},
      {"id": 7, "name": "Dave", "api_key": "dave-key-00007", "channels": ["club"]}
    ]
  })");
  // These limits replace any in the text. The default empty object leaves every limit at its
  // parsed default.
  doc["limits"] = limits;
  return doc;
}

inline std::unique_ptr<RelayServer> start_relay(const Json& doc) {
  // Parses under a made-up file name, then swaps in the shared test CA's localhost certificate and
  // key, since the text has no tls section.
  auto config = parse_relay_config(doc, "relay-test.json");
  const auto& cert = vemo::test::TestCa::shared().localhost();
  config.cert_file = cert.cert;
  config.key_file = cert.key;
  auto server = std::make_unique<RelayServer>(std::move(config));
  server->start();
  return server;
}

// text says which frame kind arrived. A binary payload is kept byte for byte in data.
struct Received {
  bool text = false;
  std::string data;
  Json json() const { return Json::parse(data); }
  std::vector<std::uint8_t> bytes() const { return {data.begin(), data.end()}; }
};

// The bridge's connection code, run on a thread of its own; logs in on open.
class BridgeClient {
 public:
  // login_key defaults to the header key. Passing another one lets a test log in with a key that
  // differs from the X-Api-Key header.
  BridgeClient(std::uint16_t port, const std::string& channel, const std::string& key,
               std::optional<std::string> login_key = std::nullopt) {
    ConnectionParams params;
    params.host = "localhost";
    params.port = port;
    params.target = "/" + channel;
    params.api_key = key;
    params.timeout = 5s;
    ConnectionHandlers h;
    // On open the login goes out first, then opened_ is set under the lock. Every handler reports
    // through note(), so waiters on the test thread wake up.
    h.on_open = [this, login = login_key.value_or(key)] {
      connection_->send(to_wire_json(login_message(login)));
      note([&] { opened_ = true; });
    };
    h.on_text = [this](const std::string& t) { note([&] { received_.push_back({true, t}); }); };
    h.on_binary = [this](std::span<const std::uint8_t> d) {
      note([&] { received_.push_back({false, std::string(d.begin(), d.end())}); });
    };
    h.on_close = [this](int code, const std::string&) {
      note([&] {
        closed_ = true;
        close_code_ = code;
      });
    };
    // The connection runs on a strand of this client's own loop.
    connection_ = server_connection_factory(make_client_tls_context())(params, h, loop_.make_strand());
    connection_->start();
  }
  // Waits up to 10 s for on_close, so the handlers are done before the members they touch are
  // destroyed.
  ~BridgeClient() {
    connection_->close();
    wait_closed();
  }

  void send_text(const Json& message) { connection_->send(to_wire_json(message)); }
  void send_binary(std::vector<std::uint8_t> data) { connection_->send(std::move(data)); }

  // Returns false if the connection closed first, or if neither happened within 10 s.
  bool wait_open() { return wait([&] { return opened_ || closed_; }) && opened_; }
  bool wait_closed() { return wait([&] { return closed_; }); }
  bool wait_received(std::size_t n) { return wait([&] { return received_.size() >= n; }); }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int close_code() {
    std::lock_guard lock(mutex_);
    return close_code_;
  }

 private:
  // Changes state under the lock, then wakes every waiter after releasing it.
  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(mutex_);
    // Returns the predicate's final value, so a 10 s timeout gives false.
    return cv_.wait_for(lock, 10s, pred);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  bool opened_ = false;
  bool closed_ = false;
  int close_code_ = 0;
  EventLoop loop_{1};  // outlives the connection, whose sockets live on it
  std::shared_ptr<Connection> connection_;
};

// A bare client, driven step by step from the test thread.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    namespace net = boost::asio;
    // The socket is opened by hand so the receive buffer size can be set before connecting. A
    // small buffer lets a test that never reads fill up quickly.
    net::ip::tcp::socket& s = boost::beast::get_lowest_layer(ws_).socket();
    s.open(net::ip::tcp::v4());
    if (receive_buffer > 0) s.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    s.connect({net::ip::make_address("127.0.0.1"), port});
    ctx_.set_default_verify_paths();
  }
  void tls() {
    // Sends "localhost" as the TLS server name before the handshake.
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    ws_.next_layer().handshake(boost::asio::ssl::stream_base::client);
  }
  void upgrade(const std::string& channel, const std::string& key) {
    // Adds the X-Api-Key header to the upgrade request.
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [key](boost::beast::websocket::request_type& req) { req.set("X-Api-Key", key); }));
    ws_.handshake("localhost", "/" + channel);
  }
  void login(const std::string& key) {
    // The login goes out as one text frame.
    ws_.text(true);
    ws_.write(boost::asio::buffer(to_wire_json(login_message(key))));
  }
  // Reads until the relay ends the connection; false when it has not within 10 s.
  bool read_until_closed() { return until_closed(false); }
  // The same on the bare TLS stream (before any upgrade).
  bool tls_read_until_closed() { return until_closed(true); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_{ioc_, ctx_};
  boost::beast::flat_buffer buffer_;
  char byte_ = 0;

  // Chains reads and discards all data until one fails, which counts as closed. Bare mode reads
  // the TLS stream a byte at a time, since no WebSocket framing exists yet.
  bool until_closed(bool bare) {
    bool closed = false;
    std::function<void()> next = [&] {
      auto done = [&](boost::beast::error_code ec, std::size_t) {
        if (ec) {
          closed = true;
          return;
        }
        buffer_.consume(buffer_.size());
        next();
      };
      if (bare) {
        ws_.next_layer().async_read_some(boost::asio::buffer(&byte_, 1), done);
      } else {
        ws_.async_read(buffer_, done);
      }
    };
    next();
    // restart is needed because an earlier run may have left the io_context stopped.
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(10));
    // On timeout, closes the socket and runs the context to completion. The pending handler refers
    // to these locals, so it must finish before they go away.
    if (!closed) {
      boost::beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run();
      return false;
    }
    return true;
  }
};

// Builds a transmission on the given channel with source "Unit <id>", the given start time and the
// four-byte key derived from it.
inline TransmissionInfo tx_info(const std::string& channel, int random_id, double start = 1700000000.5) {
  TransmissionInfo tx;
  tx.channel_id = channel;
  tx.client_random_id = random_id;
  tx.source_name = "Unit " + std::to_string(random_id);
  tx.start_time = start;
  tx.start_time_key = unix_seconds_to_four_byte_key(start);
  return tx;
}

inline std::vector<std::uint8_t> packet(const TransmissionInfo& tx, std::uint64_t id,
                                        std::size_t opus_bytes = 40) {
  // Fills the Opus bytes with the low byte of the id so packets differ. The first field is built
  // as 0.
  std::vector<std::uint8_t> opus(opus_bytes, static_cast<std::uint8_t>(id));
  return build_audio_packet(0, tx.client_random_id, tx.start_time_key, id, opus);
}

}  // namespace vemo::relay::test
