/*
 * Implements the loopback HTTP and WebSocket test clients on Boost.Beast. Each operation starts
 * asynchronously and is driven by run_until on an io_context until its handler sets a done flag or
 * a deadline passes, so a silent server yields an empty reply instead of a hang. http_request uses
 * a fresh context and connection per call. BridgeClient keeps one context and stream for its
 * lifetime, and call sets aside callback messages that arrive before its own result.
 */
#include "loopback_client.h"

#include <boost/asio/ip/tcp.hpp>

namespace vemo::test {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// Bounds both the socket expiry and the run loop.
constexpr auto kDeadline = std::chrono::seconds(10);

tcp::endpoint loopback(unsigned short port) {
  return {net::ip::make_address("127.0.0.1"), port};
}

// Runs the io_context until `done` or the deadline.
template <class Done>
void run_until(net::io_context& ioc, Done&& done, std::chrono::milliseconds limit) {
  // restart clears a stopped state left by earlier runs. run_one_for returns at least every 50 ms,
  // so done and the deadline are rechecked.
  ioc.restart();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    ioc.run_one_for(std::chrono::milliseconds(50));
    // The context stops when it runs out of work, and restarting it lets handlers queued later
    // still run.
    if (ioc.stopped()) ioc.restart();
  }
}
}  // namespace

HttpReply http_request(unsigned short port, const std::string& target, http::verb method,
                       std::optional<std::string> host, const std::string& cookie) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  HttpReply reply;
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, host.value_or("127.0.0.1:" + std::to_string(port)));
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  req.keep_alive(false);
  http::response_parser<http::string_body> parser;
  // A HEAD reply has Content-Length but no body, so the parser must not wait for one.
  if (method == http::verb::head) parser.skip(true);
  beast::flat_buffer buffer;
  bool done = false;
  // This one expiry covers connect, write and read together.
  stream.expires_after(kDeadline);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) {
      done = true;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        done = true;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
        done = true;
        // end_of_stream is tolerated because the request asks the server to close. Any other error
        // leaves status at 0.
        if (ec && ec != http::error::end_of_stream) return;
        auto& r = parser.get();
        reply.status = static_cast<int>(r.result_int());
        reply.content_type = std::string(r[http::field::content_type]);
        reply.content_length = std::string(r[http::field::content_length]);
        reply.location = std::string(r[http::field::location]);
        reply.set_cookie = std::string(r[http::field::set_cookie]);
        reply.body = r.body();
      });
    });
  });
  run_until(ioc, [&] { return done; }, kDeadline);
  return reply;
}

BridgeClient::BridgeClient(unsigned short port, std::string origin, std::string host,
                           std::string path, std::string cookie)
    : ws_(ioc_) {
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  bool done = false;
  beast::get_lowest_layer(ws_).expires_after(kDeadline);
  // Origin and Cookie are added to the handshake only when non-empty, which lets tests send a
  // handshake without an Origin.
  ws_.set_option(
      websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
        if (!origin.empty()) req.set(http::field::origin, origin);
        if (!cookie.empty()) req.set(http::field::cookie, cookie);
      }));
  websocket::response_type res;
  beast::get_lowest_layer(ws_).async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) {
      done = true;
      return;
    }
    ws_.async_handshake(res, host, path, [&](beast::error_code ec) {
      done = true;
      // The status is read even when the handshake fails, so a refusal reports its HTTP status.
      handshake_status_ = static_cast<int>(res.result_int());
      connected_ = !ec;
    });
  });
  run_until(ioc_, [&] { return done; }, kDeadline);
  // Clears the deadline so that idle time between later reads and writes does not close the
  // connection.
  if (connected_) beast::get_lowest_layer(ws_).expires_never();
}

BridgeClient::~BridgeClient() { close(); }

void BridgeClient::close() {
  // Does nothing unless connected; the destructor relies on this.
  if (!connected_) return;
  connected_ = false;
  bool done = false;
  ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  run_until(ioc_, [&] { return done; }, std::chrono::seconds(2));
}

void BridgeClient::send_text(const std::string& text) {
  bool done = false;
  ws_.text(true);
  ws_.async_write(net::buffer(text), [&](beast::error_code, std::size_t) { done = true; });
  run_until(ioc_, [&] { return done; }, kDeadline);
}

Json BridgeClient::next_message(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  bool done = false;
  bool ok = false;
  ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    ok = !ec;
  });
  run_until(ioc_, [&] { return done; }, timeout);
  // On time-out the read is cancelled and its handler awaited, because the handler captures these
  // locals by reference. The client then counts as disconnected.
  if (!done) {
    // Abandon the read: cancel it and let it finish.
    beast::get_lowest_layer(ws_).cancel();
    run_until(ioc_, [&] { return done; }, std::chrono::seconds(2));
    connected_ = false;
    return nullptr;
  }
  if (!ok) return nullptr;
  return Json::parse(beast::buffers_to_string(buffer.data()));
}

Json BridgeClient::call(const std::string& op, Json args) {
  // Ids start at 1 and match the result to this call.
  int id = next_id_++;
  send_text(Json{{"type", "call"}, {"id", id}, {"op", op}, {"args", std::move(args)}}.dump());
  while (true) {
    Json msg = next_message();
    if (msg.is_null()) return nullptr;
    // Callbacks are kept for take_callbacks. Other messages, including results for other ids, are
    // dropped.
    if (msg["type"] == "callback") {
      callbacks_.push_back(msg);
      continue;
    }
    if (msg["type"] == "result" && msg["id"] == id) return msg;
  }
}

// Returns the kept callbacks and leaves the list empty.
std::vector<Json> BridgeClient::take_callbacks() { return std::exchange(callbacks_, {}); }

}  // namespace vemo::test
