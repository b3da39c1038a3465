// Small HTTP and WebSocket clients for talking to the GUI server on loopback
// in tests. Every operation is bounded by a deadline, so a broken server makes
// a test fail instead of hang.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"

namespace vemo::test {

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string content_type;
  std::string body;
  std::string content_length;
  std::string location;
  std::string set_cookie;
};

// One request on a fresh connection. `host` defaults to 127.0.0.1:<port>;
// `cookie`, when not empty, is sent as the Cookie header.
HttpReply http_request(unsigned short port, const std::string& target,
                       boost::beast::http::verb method = boost::beast::http::verb::get,
                       std::optional<std::string> host = std::nullopt,
                       const std::string& cookie = "");

class BridgeClient {
 public:
  // Connects and performs the WebSocket handshake; connected() tells whether
  // it was accepted, handshake_status() the HTTP status of a refusal.
  // `cookie`, when not empty, is sent as the Cookie header.
  BridgeClient(unsigned short port, std::string origin, std::string host = "",
               std::string path = "/bridge", std::string cookie = "");
  ~BridgeClient();

  bool connected() const { return connected_; }
  int handshake_status() const { return handshake_status_; }

  // Sends a call and waits for its result message; callbacks that arrive
  // meanwhile are kept. Returns null when no result came in time.
  Json call(const std::string& op, Json args = Json::array());
  void send_text(const std::string& text);
  // The next message of any kind, or null on time-out.
  Json next_message(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Json> take_callbacks();
  void close();

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  bool connected_ = false;
  int handshake_status_ = 0;
  int next_id_ = 1;
  std::vector<Json> callbacks_;
};

}  // namespace vemo::test
