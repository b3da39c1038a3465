// The real connection to the audio server: a TLS WebSocket.
//
// start() connects on the connection's executor: resolve, connect, TLS
// handshake (SNI, certificate and host name verified against the shared
// client context's trust store), WebSocket handshake with the X-Api-Key
// header, then reads until the connection ends. The handlers run on that
// executor: on_open after the handshake, on_text/on_binary per message,
// on_error when anything fails (connect, handshake, read, a pong not back in
// time), and on_close exactly once at the end.
//
// Time limits: `timeout` bounds each step of setting up (resolve, connect, TLS
// and WebSocket handshakes). Reads have no limit: a channel may stay quiet for
// a long time, and its liveness is checked by the pings instead; a pong missing
// `pong_timeout` after a ping fails the connection. close() sends what is
// queued and a close frame and gives the server at most a second (or
// `timeout`, if shorter) to answer before the socket is shut. A handler that
// throws counts as a connection error (on_error, then the connection ends).
// on_close gets the server's close code and reason after a close handshake,
// 1006 and "" otherwise.
//
// Limits: a message longer than `max_message_bytes` fails the connection, and
// a text message nested deeper than `max_message_depth` is dropped with a log
// line, so that no handler copies or logs a document deep enough to exhaust
// the stack.
#include <memory>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json_depth.h"
#include "base/logging.h"
#include "base/tls_client.h"
#include "channel/connection.h"

namespace vemo {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using std::chrono::milliseconds;

// How long a close handshake may take before the socket is simply closed.
constexpr milliseconds kCloseDeadline{1000};

}  // namespace

class ServerConnection final : public Connection,
                               public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(ConnectionParams params, ConnectionHandlers handlers,
                   const net::any_io_executor& executor, std::shared_ptr<ssl::context> tls);

  void start() override;
  void send(WireMessage message) override;
  void close() override;
  std::string url() const override {
    return "wss://" + params_.host + ":" + std::to_string(params_.port) + params_.target;
  }

 private:
  using Outgoing = WireMessage;

  // `self` keeps the connection alive for as long as the coroutine runs.
  net::awaitable<void> connect_and_read(std::shared_ptr<ServerConnection> self);
  // True when the step failed (or the connection already ended): stop there.
  bool failed(beast::error_code ec, const char* step);
  void dispatch_message();
  void on_read_end(beast::error_code ec);

  void schedule_ping();
  void on_ping_timer(beast::error_code ec);
  void on_pong_timer(beast::error_code ec);

  void do_send(Outgoing message);
  void do_write();
  void on_write(beast::error_code ec);

  void do_close();
  void start_close_handshake();
  void report_close();
  void fail(const std::string& error);
  void finish(int code, std::string reason);

  // Runs a user handler; a throwing handler counts as a connection error.
  template <class F>
  bool invoke(const char* name, F&& call);

  ConnectionParams params_;
  ConnectionHandlers handlers_;
  net::any_io_executor executor_;  // the channel's strand: everything below runs on it
  std::shared_ptr<ssl::context> tls_;

  tcp::resolver resolver_{executor_};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_{executor_, *tls_};
  net::steady_timer resolve_timer_{executor_};
  net::steady_timer ping_timer_{executor_};
  net::steady_timer pong_timer_{executor_};
  net::steady_timer close_timer_{executor_};
  beast::flat_buffer buffer_;

  // Touched only on the executor.
  std::deque<Outgoing> queue_;  // front() is being written while non-empty
  bool open_ = false;
  bool closing_ = false;
  bool close_after_writes_ = false;  // close() came while messages were still queued
  bool finished_ = false;
  bool ping_in_flight_ = false;
  bool awaiting_pong_ = false;
  bool resolve_timed_out_ = false;
  int close_code_ = 1006;
  std::string close_reason_;

  bool started_ = false;
  bool close_reported_ = false;
};

ServerConnection::ServerConnection(ConnectionParams params, ConnectionHandlers handlers,
                                   const net::any_io_executor& executor,
                                   std::shared_ptr<ssl::context> tls)
    : params_(std::move(params)),
      handlers_(std::move(handlers)),
      executor_(executor),
      tls_(std::move(tls)) {
  verify_server_name(ws_.next_layer(), params_.host);
}

template <class F>
bool ServerConnection::invoke(const char* name, F&& call) {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    fail(std::string("handler ") + name + " failed: " + e.what());
  } catch (...) {
    fail(std::string("handler ") + name + " failed");
  }
  return false;
}

void ServerConnection::start() {
  net::dispatch(executor_, [self = shared_from_this()] {
    if (self->started_) return;
    self->started_ = true;
    net::co_spawn(
        self->executor_, [self]() { return self->connect_and_read(self); },
        [self](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            self->fail(ex.what());
          } catch (...) {
            self->fail("unknown failure");
          }
        });
  });
}

bool ServerConnection::failed(beast::error_code ec, const char* step) {
  if (finished_) return true;
  if (!ec) return false;
  fail(std::string(step) + " failed: " + ec.message());
  return true;
}

net::awaitable<void> ServerConnection::connect_and_read(std::shared_ptr<ServerConnection>) {
  if (finished_) co_return;
  beast::error_code ec;
  auto redirect = net::redirect_error(net::use_awaitable, ec);

  // Name resolution is not covered by the stream's own expiry.
  resolve_timer_.expires_after(params_.timeout);
  resolve_timer_.async_wait([self = shared_from_this()](beast::error_code tec) {
    if (tec) return;
    self->resolve_timed_out_ = true;
    self->resolver_.cancel();
  });
  auto results =
      co_await resolver_.async_resolve(params_.host, std::to_string(params_.port), redirect);
  resolve_timer_.cancel();
  if (resolve_timed_out_ && ec) ec = beast::error::timeout;
  if (failed(ec, "resolve")) co_return;

  auto& tcp_layer = beast::get_lowest_layer(ws_);
  tcp_layer.expires_after(params_.timeout);
  co_await tcp_layer.async_connect(results, redirect);
  if (failed(ec, "connect")) co_return;
  // Each audio packet leaves when it is written, not once the server has
  // acknowledged the one before (Nagle's algorithm would hold it up to a
  // delayed acknowledgement, tens of milliseconds).
  beast::error_code no_delay_ec;
  tcp_layer.socket().set_option(tcp::no_delay(true), no_delay_ec);

  tcp_layer.expires_after(params_.timeout);
  co_await ws_.next_layer().async_handshake(ssl::stream_base::client, redirect);
  if (failed(ec, "TLS handshake")) co_return;

  // From here on the WebSocket stream keeps its own time limits. Reads have
  // none: a quiet channel is healthy as long as pings are answered.
  tcp_layer.expires_never();
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = params_.timeout;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws_.set_option(limits);
  ws_.read_message_max(params_.max_message_bytes);
  ws_.set_option(websocket::stream_base::decorator(
      [key = params_.api_key](websocket::request_type& req) { req.set("X-Api-Key", key); }));
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    awaiting_pong_ = false;
    pong_timer_.cancel();
  });
  co_await ws_.async_handshake(params_.host + ":" + std::to_string(params_.port), params_.target,
                               redirect);
  if (failed(ec, "WebSocket handshake")) co_return;

  // The close handshake gets a short limit of its own.
  limits.handshake_timeout = std::min(params_.timeout, kCloseDeadline);
  ws_.set_option(limits);
  open_ = true;
  schedule_ping();
  if (!invoke("on_open", [this] {
        if (handlers_.on_open) handlers_.on_open();
      }))
    co_return;

  for (;;) {
    co_await ws_.async_read(buffer_, redirect);
    if (finished_) co_return;
    if (ec) {
      on_read_end(ec);
      co_return;
    }
    dispatch_message();
    if (finished_) co_return;
  }
}

void ServerConnection::dispatch_message() {
  auto data = buffer_.cdata();
  if (ws_.got_text()) {
    std::string text(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    if (!json_depth_within(text, params_.max_message_depth)) {
      LOG_WARNING("Ignoring a message from the server for {}: nested deeper than {} levels",
                  params_.target, params_.max_message_depth);
      return;
    }
    invoke("on_text", [&] {
      if (handlers_.on_text) handlers_.on_text(text);
    });
  } else {
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                        data.size());
    invoke("on_binary", [&] {
      if (handlers_.on_binary) handlers_.on_binary(bytes);
    });
    buffer_.consume(buffer_.size());
  }
}

void ServerConnection::on_read_end(beast::error_code ec) {
  if (ec == websocket::error::closed) {
    // A completed close handshake, whichever side began it.
    const auto& reason = ws_.reason();
    int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    finish(code, std::string(reason.reason.data(), reason.reason.size()));
  } else if (closing_) {
    finish(1006, "");
  } else {
    failed(ec, "read");
  }
}

void ServerConnection::schedule_ping() {
  ping_timer_.expires_after(params_.ping_interval);
  ping_timer_.async_wait(
      [self = shared_from_this()](beast::error_code ec) { self->on_ping_timer(ec); });
}

void ServerConnection::on_ping_timer(beast::error_code ec) {
  if (ec || finished_ || closing_) return;
  if (!ping_in_flight_) {
    ping_in_flight_ = true;
    ws_.async_ping({}, [self = shared_from_this()](beast::error_code pec) {
      self->ping_in_flight_ = false;
      if (pec && !self->closing_) self->failed(pec, "ping");
    });
  }
  // An earlier unanswered ping keeps its own, earlier deadline.
  if (!awaiting_pong_) {
    awaiting_pong_ = true;
    pong_timer_.expires_after(params_.pong_timeout);
    pong_timer_.async_wait(
        [self = shared_from_this()](beast::error_code tec) { self->on_pong_timer(tec); });
  }
  schedule_ping();
}

void ServerConnection::on_pong_timer(beast::error_code ec) {
  if (ec || finished_ || closing_ || !awaiting_pong_) return;
  fail("no pong within " + std::to_string(params_.pong_timeout.count()) + " ms");
}

void ServerConnection::send(Outgoing message) {
  net::dispatch(executor_, [self = shared_from_this(), m = std::move(message)]() mutable {
    self->do_send(std::move(m));
  });
}

void ServerConnection::do_send(Outgoing message) {
  if (!open_ || closing_ || finished_) return;
  queue_.push_back(std::move(message));
  if (queue_.size() == 1) do_write();
}

void ServerConnection::do_write() {
  const Outgoing& front = queue_.front();
  ws_.text(std::holds_alternative<std::string>(front));
  auto buffer = std::visit([](const auto& m) { return net::buffer(m.data(), m.size()); }, front);
  ws_.async_write(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->on_write(ec);
  });
}

void ServerConnection::on_write(beast::error_code ec) {
  if (finished_) return;
  if (ec) {
    if (closing_) return;  // the close path finishes the connection
    failed(ec, "write");
    return;
  }
  queue_.pop_front();
  if (closing_) return;
  if (!queue_.empty()) {
    do_write();
  } else if (close_after_writes_) {
    start_close_handshake();
  }
}

void ServerConnection::close() {
  net::dispatch(executor_, [self = shared_from_this()] { self->do_close(); });
}

void ServerConnection::do_close() {
  if (finished_ || closing_ || close_after_writes_) return;
  if (!open_) {
    finish(1006, "");
    return;
  }
  ping_timer_.cancel();
  pong_timer_.cancel();
  // The deadline covers the messages still queued (a last tx_end) and the
  // close handshake after them.
  close_timer_.expires_after(std::min(params_.timeout, kCloseDeadline));
  close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->finish(1006, "");
  });
  if (!queue_.empty()) {
    close_after_writes_ = true;
    return;
  }
  start_close_handshake();
}

void ServerConnection::start_close_handshake() {
  closing_ = true;
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code ec) {
    if (self->finished_) return;
    const auto& reason = self->ws_.reason();
    if (!ec && reason.code != websocket::close_code::none) {
      self->finish(static_cast<int>(reason.code),
                   std::string(reason.reason.data(), reason.reason.size()));
    } else {
      self->finish(1006, "");
    }
  });
}

void ServerConnection::fail(const std::string& error) {
  if (finished_) return;
  if (handlers_.on_error) {
    try {
      handlers_.on_error(error);
    } catch (const std::exception& e) {
      LOG_ERROR("on_error handler of {} failed: {}", params_.target, e.what());
    } catch (...) {
      LOG_ERROR("on_error handler of {} failed", params_.target);
    }
  }
  finish(1006, "");
}

void ServerConnection::finish(int code, std::string reason) {
  if (finished_) return;
  finished_ = true;
  close_code_ = code;
  close_reason_ = std::move(reason);
  resolve_timer_.cancel();
  ping_timer_.cancel();
  pong_timer_.cancel();
  close_timer_.cancel();
  resolver_.cancel();
  beast::get_lowest_layer(ws_).close();
  queue_.clear();
  // Operations still under way only have to notice the end. on_close runs
  // after the handler that finished, never inside it.
  net::post(executor_, [self = shared_from_this()] { self->report_close(); });
}

void ServerConnection::report_close() {
  if (close_reported_) return;
  close_reported_ = true;
  auto on_close = std::move(handlers_.on_close);
  // The handlers may hold their channel; they are not needed any more.
  handlers_ = {};
  if (!on_close) return;
  try {
    on_close(close_code_, close_reason_);
  } catch (const std::exception& e) {
    LOG_ERROR("on_close handler of {} failed: {}", params_.target, e.what());
  } catch (...) {
    LOG_ERROR("on_close handler of {} failed", params_.target);
  }
}

ConnectionFactory server_connection_factory(std::shared_ptr<ssl::context> tls) {
  return [tls](ConnectionParams params, ConnectionHandlers handlers,
               const net::any_io_executor& executor) -> std::shared_ptr<Connection> {
    return std::make_shared<ServerConnection>(std::move(params), std::move(handlers), executor,
                                              tls);
  };
}

}  // namespace vemo
