/*
 * Takes one accepted socket through the TLS handshake and one HTTP request, then either serves a
 * WebSocket member session or writes one plain answer; start() arms the login deadline and spawns
 * run(). run() and serve_member() form one coroutine on the connection's strand, and the handlers
 * that deliver(), kick() and shut_down() post land on that same strand, so queue_ and the ended_,
 * joined_ and logged_in_ flags change only there. Outgoing messages pass from deliver() to
 * enqueue() to write_front(), one WebSocket write at a time, while atomic counters bound what
 * waits. Closing the TCP socket is the common way out, because it fails the pending read and lets
 * the coroutine finish.
 */
#include "relay/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <spdlog/spdlog.h>

#include "relay/connection_registry.h"
#include "relay/http_answers.h"
#include "relay/wire.h"

namespace vemo::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace websocket = beast::websocket;

// Bounds both the request header and its body, so one request holds at most 8 KiB of each.
constexpr std::size_t kMaxRequestHeader = 8 * 1024;
// A member connection with no traffic at all (the bridge pings every 30 s) for
// this long is closed; the relay pings at half of it.
constexpr std::chrono::seconds kIdleTimeout{90};
// Bounds the WebSocket handshake and the TLS shutdown after a plain answer.
constexpr std::chrono::seconds kCloseTimeout{2};

}  // namespace

// Every constructed connection counts as open until its destructor runs, whatever kind of request
// it turns out to carry.
Connection::Connection(ServerContext& ctx, net::ip::tcp::socket socket, std::uint64_t id)
    : Peer(id), ctx_(ctx), ws_(std::move(socket), ctx.tls), deadline_(ws_.get_executor()) {
  ctx_.metrics.connections_open.fetch_add(1);
}

Connection::~Connection() {
  ctx_.metrics.connections_open.fetch_sub(1);
  // Removing the last live id may run the registry's pending when_empty callback inside this
  // destructor.
  ctx_.registry.remove(id());
}

void Connection::start() {
  deadline_.expires_after(ctx_.config.limits.login_timeout);
  // The handler holds a shared pointer, so the connection lives until the timer fires or is
  // cancelled; a cancel passes an error and skips on_login_deadline.
  deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->on_login_deadline();
  });
  // run() takes its own shared pointer first, so the coroutine keeps the connection alive after
  // start() returns.
  net::co_spawn(ws_.get_executor(), run(), net::detached);
}

void Connection::on_login_deadline() {
  // A login that already succeeded, or an end already under way, makes the deadline harmless.
  if (logged_in_ || ended_) return;
  ended_ = true;
  ctx_.metrics.logins_refused.fetch_add(1);
  spdlog::info("connection {}: no login within {} ms; closed", id(),
               ctx_.config.limits.login_timeout.count());
  // Closing the TCP socket fails whichever handshake, read or write is pending, and that ends
  // run() or serve_member().
  beast::get_lowest_layer(ws_).close();
}

net::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  beast::error_code ec;
  // Errors land in ec instead of being thrown, so each step checks ec and returns quietly.
  auto redirect = net::redirect_error(net::use_awaitable, ec);

  co_await ws_.next_layer().async_handshake(net::ssl::stream_base::server, redirect);
  if (ec) {
    deadline_.cancel();
    co_return;
  }
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHeader);
  parser.body_limit(kMaxRequestHeader);
  co_await http::async_read(ws_.next_layer(), buffer, parser, redirect);
  if (ec) {
    deadline_.cancel();
    co_return;
  }
  auto& req = parser.get();
  std::string header_key;
  if (auto it = req.find("X-Api-Key"); it != req.end()) header_key = std::string(it->value());

  if (websocket::is_upgrade(req)) {
    std::string target(req.target());
    // The channel id is the target minus its leading slash: "/ops" gives "ops", and "/" gives "",
    // which must then match a configured channel.
    std::string channel_id = target.size() > 1 ? target.substr(1) : "";
    const ChannelConfig* channel = ctx_.config.find_channel(channel_id);
    const MemberConfig* member = ctx_.config.find_member_by_key(header_key);
    http::status refusal = http::status::ok;
    // An unknown channel gives 404. A header key that matches no member gives 401. A known member
    // without access gives 403. A missing key passes here and is checked at login.
    if (!channel) {
      refusal = http::status::not_found;
    } else if (!header_key.empty() && !member) {
      refusal = http::status::unauthorized;
    } else if (member && !RelayConfig::may_use(*member, channel_id)) {
      refusal = http::status::forbidden;
    }
    if (refusal == http::status::ok) {
      // The buffer may already hold the first frames.
      ws_.read_message_max(ctx_.config.limits.max_message_bytes);
      // With keep_alive_pings the stream pings after half of the idle time and closes when nothing
      // arrives for the whole 90 s.
      websocket::stream_base::timeout limits{};
      limits.handshake_timeout = kCloseTimeout;
      limits.idle_timeout = kIdleTimeout;
      limits.keep_alive_pings = true;
      ws_.set_option(limits);
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "vemostream-relay"); }));
      // Accepting with the request already parsed, since its bytes were consumed by the HTTP read.
      co_await ws_.async_accept(req, redirect);
      if (!ec) co_await serve_member(channel_id, header_key);
      deadline_.cancel();
      co_return;
    }
    ctx_.metrics.logins_refused.fetch_add(1);
    spdlog::info("connection {}: upgrade to \"{}\" refused ({})", id(),
                 channel ? channel_id : "unknown channel", static_cast<int>(refusal));
    http::response<http::string_body> res{refusal, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    // The body is the standard reason phrase, for example "Forbidden\n" for 403.
    res.body() = std::string(http::obsolete_reason(refusal)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(ws_.next_layer(), res, redirect);
  } else {
    HttpAnswer answer = answer_request(std::string(req.method_string()), std::string(req.target()),
                                       header_key, ctx_.config, ctx_.hub, ctx_.metrics);
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::content_type, answer.content_type);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::server, "vemostream-relay");
    res.body() = std::move(answer.body);
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(ws_.next_layer(), res, redirect);
  }
  deadline_.cancel();
  if (!ec) {
    // The expiry on the TCP layer bounds the TLS shutdown, so a silent client cannot hold the
    // connection open.
    beast::get_lowest_layer(ws_).expires_after(kCloseTimeout);
    co_await ws_.next_layer().async_shutdown(redirect);
  }
  ended_ = true;
}

net::awaitable<void> Connection::serve_member(const std::string& channel_id,
                                               const std::string& header_key) {
  beast::error_code ec;
  auto redirect = net::redirect_error(net::use_awaitable, ec);
  beast::flat_buffer buffer;

  // The first message must be the login, with the key of the header (if any).
  co_await ws_.async_read(buffer, redirect);
  if (ec) co_return;
  std::optional<std::string> key;
  // A binary first frame leaves key empty and is refused like a bad login.
  if (ws_.got_text()) key = parse_login(beast::buffers_to_string(buffer.cdata()));
  buffer.consume(buffer.size());
  const MemberConfig* member = key ? ctx_.config.find_member_by_key(*key) : nullptr;
  // Refused when the key is unknown, when it differs from a key sent in the header, or when the
  // member may not use this channel.
  if (!member || (!header_key.empty() && *key != header_key) ||
      !RelayConfig::may_use(*member, channel_id)) {
    ctx_.metrics.logins_refused.fetch_add(1);
    spdlog::info("connection {}: login on \"{}\" refused", id(), channel_id);
    deadline_.cancel();
    // Close code policy_error tells the client the login was refused, not that the transport
    // failed.
    co_await ws_.async_close(websocket::close_reason(websocket::close_code::policy_error,
                                                     "login refused"),
                             redirect);
    ended_ = true;
    co_return;
  }
  if (ended_) co_return;  // the deadline passed meanwhile
  // Set before cancelling, so a deadline handler that is already queued returns without closing.
  logged_in_ = true;
  deadline_.cancel();
  set_member(*member);
  // Stored for drop(), which logs the channel after the coroutine's locals may be gone.
  channel_id_ = channel_id;
  ctx_.metrics.logins_ok.fetch_add(1);
  spdlog::info("{} (member {}) joined channel \"{}\" (connection {})", member->name, member->id,
               channel_id, id());
  // Joining may replace and kick an older connection of the same member.
  ctx_.hub.join(channel_id, shared_from_this());
  // From here shut_down() may attempt a close handshake and drop() logs the member.
  joined_ = true;

  for (;;) {
    co_await ws_.async_read(buffer, redirect);
    if (ec) break;
    auto data = buffer.cdata();
    if (ws_.got_text()) {
      ctx_.hub.on_text(channel_id, *this,
                       std::string_view(static_cast<const char*>(data.data()), data.size()));
    } else {
      ctx_.hub.on_binary(channel_id, *this,
                         {static_cast<const std::uint8_t*>(data.data()), data.size()});
    }
    // Emptying the buffer after each message keeps every read limited to one message.
    buffer.consume(buffer.size());
  }
  // Set before leaving, so messages still posted to enqueue() are discarded and their reservations
  // released.
  ended_ = true;
  // Leaving also ends this member's open transmission for the listeners and frees the floor it
  // held.
  ctx_.hub.leave(channel_id, *this);
  spdlog::info("{} (member {}) left channel \"{}\" (connection {}): {}", member->name, member->id,
               channel_id, id(), ec == websocket::error::closed ? "closed" : ec.message());
}

void Connection::deliver(OutgoingPtr message) {
  if (dropped_.load(std::memory_order_relaxed)) return;
  const auto& limits = ctx_.config.limits;
  // The counts are reserved first and checked afterwards, so concurrent callers cannot both pass
  // the bound. With max_queue_messages 100 and 100 waiting, the new total is 101 and the message
  // is refused.
  auto messages = pending_messages_.fetch_add(1) + 1;
  auto bytes = pending_bytes_.fetch_add(message->data.size()) + message->data.size();
  if (messages > limits.max_queue_messages || bytes > limits.max_queue_bytes) {
    // The reservation is undone, because a refused message never reaches enqueue().
    pending_messages_.fetch_sub(1);
    pending_bytes_.fetch_sub(message->data.size());
    // The exchange lets only the first overflow count the metric and post the drop.
    if (!dropped_.exchange(true)) {
      ctx_.metrics.dropped_slow_readers.fetch_add(1);
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->drop("reads too slowly"); });
    }
    return;
  }
  ctx_.metrics.note_queue_bytes(bytes);
  // The message crosses to the strand, where queue_ may be touched.
  net::post(ws_.get_executor(),
            [self = shared_from_this(), m = std::move(message)]() mutable { self->enqueue(std::move(m)); });
}

void Connection::enqueue(OutgoingPtr message) {
  if (ended_ || dropped_) {
    pending_messages_.fetch_sub(1);
    pending_bytes_.fetch_sub(message->data.size());
    return;
  }
  queue_.push_back(std::move(message));
  // A write starts only when the queue was empty, so at most one async_write is in flight; later
  // messages wait for the completion handler.
  if (queue_.size() == 1) write_front();
}

void Connection::write_front() {
  const Outgoing& m = *queue_.front();
  // Each message keeps its own frame type, text or binary.
  ws_.text(m.text);
  // The buffer points into the message held by queue_, which stays at the front until this write
  // completes.
  ws_.async_write(net::buffer(m.data), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    auto done = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->pending_messages_.fetch_sub(1);
    self->pending_bytes_.fetch_sub(done->data.size());
    if (ec) {
      self->drop("write failed");
      return;
    }
    // The next write starts only after the previous one has completed, which keeps the order of
    // messages.
    if (!self->queue_.empty() && !self->ended_) self->write_front();
  });
}

void Connection::drop(const char* why) {
  // Idempotent: later drops, deadline closes and shutdowns find ended_ set.
  if (ended_) return;
  ended_ = true;
  // member() is read only after a login has set it.
  if (joined_) {
    spdlog::warn("{} (member {}) on channel \"{}\" dropped: {} (connection {})", member().name,
                 member().id, channel_id_, why, id());
  }
  beast::get_lowest_layer(ws_).close();
}

void Connection::kick() {
  // Called by the hub from another thread, so the drop is posted to the strand.
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    self->drop("replaced by a newer connection of the same member");
  });
}

void Connection::shut_down() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->ended_) return;
    // A connection still logging in, or one with a write in flight, is dropped at once; only an
    // idle joined member gets the going-away close frame.
    if (!self->joined_ || !self->queue_.empty()) {
      self->drop("relay stopping");
      return;
    }
    self->ended_ = true;
    self->ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "relay stopping"),
                          [self](beast::error_code) { beast::get_lowest_layer(self->ws_).close(); });
  });
}

}  // namespace vemo::relay
