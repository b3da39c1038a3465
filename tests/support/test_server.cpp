#include "support/test_server.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/wait.h"

namespace vemo::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
// Bytes written onto the TLS stream outside the WebSocket framing.
struct RawBytes {
  // These bytes are written straight to the TLS layer, so the client receives them with no
  // WebSocket frame header added.
  std::vector<std::uint8_t> bytes;
  bool then_drop = false;  // close the TCP connection once they are written
};
// A ping frame, written in turn with the other messages.
struct Ping {};
using Outgoing = std::variant<std::string, std::vector<std::uint8_t>, RawBytes, Ping>;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Time limit for each connection's TLS handshake, HTTP request read and WebSocket handshake.
constexpr std::chrono::seconds kStepTimeout{5};

// Completion handler for co_spawn that discards any exception a coroutine ends with.
void ignore_exception(std::exception_ptr) {}

}  // namespace

class WsSession;

class TestAudioServer::Impl {
 public:
  Impl(TestAudioServer& owner, const CertFiles& cert);
  ~Impl();

  // Runs f on the server thread with the connection's session, if it still exists.
  void with_session(int id, std::function<void(WsSession&)> f);
  void record_frame(ReceivedFrame frame);
  void record_pong(int id);
  void mark_closed(int id, int code);
  // Keeps a session that no longer reads alive until release(id).
  void keep_unread(int id, std::shared_ptr<WsSession> session);
  void release_unread(int id);

  template <class Pred>
  bool wait(Millis timeout, Pred pred) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, pred);
  }

  // One entry per accepted WebSocket. Its index in records_ is the connection id, so records are
  // never removed.
  struct Record {
    ConnectionInfo info;
    std::vector<ReceivedFrame> frames;
    // A weak_ptr, so the record does not keep a finished session alive. with_session() skips ids
    // whose session is gone.
    std::weak_ptr<WsSession> session;
    std::shared_ptr<WsSession> unread;  // keeps a session that has no read under way
    int pongs = 0;  // pongs received
  };

  mutable std::mutex mutex_;  // guards everything up to the server objects
  mutable std::condition_variable cv_;  // notified on every change of the state below
  std::vector<Record> records_;
  std::vector<HttpRequestInfo> http_requests_;
  // Status and body for requests whose target ends in "apikey/channels"; every other HTTP request
  // gets 404.
  int channels_status_ = 200;
  std::string channels_body_ = "[]";
  bool refuse_upgrades_ = false;
  bool answer_pings_ = true;
  // Binary frames longer than this are cut to this many bytes when recorded; text frames are
  // always kept whole.
  std::size_t binary_record_limit_ = SIZE_MAX;
  // Counts down once per accepted socket. stalled_handshakes_ counts every stall made so far, and
  // stalls_open_ counts those whose client is still connected.
  int handshakes_to_stall_ = 0;
  std::size_t stalled_handshakes_ = 0;
  std::size_t stalls_open_ = 0;
  FrameHook hook_;

  TestAudioServer& owner_;
  ssl::context ctx_{ssl::context::tls_server};
  // Declared before acceptor_. The acceptor and every session's stream and timers use this
  // context, so it must outlive them.
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::jthread thread_;

 private:
  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(tcp::socket socket);
  // Holds a TCP connection without a TLS handshake until the client leaves.
  net::awaitable<void> stall(tcp::socket socket);
  net::awaitable<void> answer_http(beast::ssl_stream<beast::tcp_stream>& stream,
                                   const http::request<http::string_body>& req);
};

// One accepted WebSocket; lives as long as an operation of it is under way.
// All its methods run on the server thread.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(TestAudioServer::Impl& server, WsStream ws) : server_(server), ws_(std::move(ws)) {}

  WsStream& ws() { return ws_; }
  void set_id(int id) {
    id_ = id;
    // The callback holds this and id_. Beast calls it while a read is under way, so pongs are
    // counted only while read_loop() is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) server_.record_pong(id_);
    });
  }

  net::awaitable<void> read_loop() {
    // self keeps the session alive across every suspension of the loop.
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    beast::error_code ec;
    std::size_t index = 0;
    for (;;) {
      // Each slowed read first sleeps for read_delay_. For example, slow_reads(200 ms, 3) delays
      // the next three reads by 200 ms each, and later reads run at full speed.
      if (slow_reads_left_ > 0) {
        --slow_reads_left_;
        delay_timer_.expires_after(read_delay_);
        co_await delay_timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
        // drop() and stop_reading() cancel this timer, and these flags then end the loop instead
        // of starting another read.
        if (closing_ || reading_stopped_) co_return;
      }
      co_await ws_.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      // stop_reading() cancels the socket, which fails this read. The flag makes that failure end
      // the loop without marking the connection closed.
      if (reading_stopped_) co_return;  // the session is kept until its release
      if (ec) {
        // A close frame from the client records its close code; any other error, such as a reset
        // or end of stream, records 0.
        server_.mark_closed(id_, ec == websocket::error::closed ? ws_.reason().code : 0);
        co_return;
      }
      ReceivedFrame frame;
      frame.connection_id = id_;
      // The index counts frames per connection from 0. close_after_first_text() uses it to find
      // earlier text frames.
      frame.index = index++;
      frame.text = ws_.got_text();
      frame.data = beast::buffers_to_string(buffer.cdata());
      frame.steady_time = std::chrono::steady_clock::now();
      // Clearing the buffer keeps frames apart; without it, the next read would append to this
      // payload.
      buffer.consume(buffer.size());
      server_.record_frame(std::move(frame));
    }
  }

  // Messages sent after close() or stop_reading() are dropped. Only the first queued message
  // starts a write; the rest follow from write_front()'s completion, so at most one write is under
  // way at a time.
  void send(Outgoing message) {
    if (closing_ || reading_stopped_) return;
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) write_front();
  }

  void close(int code, std::string reason) {
    if (closing_) return;
    // Set before async_close, so later send() and close() calls are ignored.
    closing_ = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    ws_.async_close(why, [self = shared_from_this()](beast::error_code) {
      // reason() holds the close frame received from the client, so the code recorded is the
      // client's reply. mark_closed() keeps only the first close.
      self->server_.mark_closed(self->id_, self->ws_.reason().code);
    });
  }

  // Closes the TCP socket with no WebSocket close and no TLS shutdown, so the client sees the
  // connection vanish. The code recorded is 0.
  void drop() {
    closing_ = true;
    delay_timer_.cancel();
    release_timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    server_.mark_closed(id_, 0);
  }

  void stop_reading(std::chrono::milliseconds release_after) {
    if (closing_ || reading_stopped_) return;
    reading_stopped_ = true;
    // Parks the session in its record, so it outlives the read coroutine that the cancel below
    // ends.
    server_.keep_unread(id_, shared_from_this());
    // Ends the read under way (and any write) without closing the socket.
    beast::get_lowest_layer(ws_).socket().cancel();
    delay_timer_.cancel();
    release_timer_.expires_after(release_after);
    release_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // On expiry the connection is dropped. A set ec means the timer was cancelled, for example
      // by drop(), and then the session is only released. Either way, the record's hold is
      // cleared.
      if (!ec) self->drop();
      self->server_.release_unread(self->id_);
    });
  }

  void slow_reads(std::chrono::milliseconds delay, int reads) {
    // Takes effect from the next read: a read already waiting is not delayed.
    read_delay_ = delay;
    slow_reads_left_ = reads;
  }

 private:
  void write_front() {
    // next pops the finished message and starts the following one. On error the queue is left as
    // it is, so later send() calls only append and start no write.
    auto next = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty() && !self->reading_stopped_) self->write_front();
    };
    if (auto* raw = std::get_if<RawBytes>(&queue_.front())) {
      // With then_drop, the write result is ignored and the connection is dropped, leaving this
      // message at the front of the queue, so nothing queued after it is sent.
      if (raw->then_drop) {
        net::async_write(ws_.next_layer(), net::buffer(raw->bytes),
                         [self = shared_from_this()](beast::error_code, std::size_t) {
                           self->drop();
                         });
      } else {
        net::async_write(ws_.next_layer(), net::buffer(raw->bytes), std::move(next));
      }
      return;
    }
    if (std::holds_alternative<Ping>(queue_.front())) {
      // The ping carries an empty payload, and its completion feeds the same next step as a data
      // write.
      ws_.async_ping({}, [next](beast::error_code ec) { next(ec, 0); });
      return;
    }
    // Strings go out as text frames and byte vectors as binary frames.
    ws_.text(std::holds_alternative<std::string>(queue_.front()));
    auto buffer = std::visit(
        [](const auto& m) {
          // The RawBytes and Ping branches are not reached here, since both cases returned above.
          // They let the visitor compile for every alternative with one return type.
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, RawBytes>) {
            return net::buffer(m.bytes.data(), m.bytes.size());
          } else if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Ping>) {
            return net::const_buffer();
          } else {
            return net::buffer(m.data(), m.size());
          }
        },
        queue_.front());
    // The buffer points into queue_.front(), which stays in place until next pops it, so the data
    // lives until the write completes.
    ws_.async_write(buffer, std::move(next));
  }

  TestAudioServer::Impl& server_;
  WsStream ws_;
  int id_ = -1;
  bool closing_ = false;
  bool reading_stopped_ = false;
  std::chrono::milliseconds read_delay_{0};
  int slow_reads_left_ = 0;
  net::steady_timer delay_timer_{ws_.get_executor()};
  net::steady_timer release_timer_{ws_.get_executor()};
  std::deque<Outgoing> queue_;  // front() is being written while non-empty
};

TestAudioServer::Impl::Impl(TestAudioServer& owner, const CertFiles& cert) : owner_(owner) {
  // A missing or unreadable file throws here, before any socket is opened.
  ctx_.use_certificate_chain_file(cert.cert.string());
  ctx_.use_private_key_file(cert.key.string(), ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back below for port().
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts. The pending accept keeps run() from returning until stop().
  net::co_spawn(ioc_, accept_loop(), ignore_exception);
  thread_ = std::jthread([this] { ioc_.run(); });
}

TestAudioServer::Impl::~Impl() {
  // stop() makes run() return with the coroutines still suspended. Joining before any member is
  // destroyed keeps the thread away from freed state.
  ioc_.stop();
  thread_.join();
  // Sessions must go while the io_context they use still exists.
  std::lock_guard lock(mutex_);
  for (auto& r : records_) r.unread.reset();
}

net::awaitable<void> TestAudioServer::Impl::accept_loop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
    // An accept error ends the loop, and no later connections are accepted.
    if (ec) co_return;
    bool stall_it = false;
    {
      std::lock_guard lock(mutex_);
      if (handshakes_to_stall_ > 0) {
        --handshakes_to_stall_;
        ++stalled_handshakes_;
        ++stalls_open_;
        stall_it = true;
      }
    }
    if (stall_it) {
      // Notifies so that waits on the stall counters recheck their predicates.
      cv_.notify_all();
      net::co_spawn(ioc_, stall(std::move(socket)), ignore_exception);
    } else {
      net::co_spawn(ioc_, serve(std::move(socket)), ignore_exception);
    }
  }
}

net::awaitable<void> TestAudioServer::Impl::serve(tcp::socket socket) {
  beast::error_code ec;
  auto redirect = net::redirect_error(net::use_awaitable, ec);
  // Small frames leave at once, as from a real audio server, instead of
  // waiting for the client's acknowledgement of the ones before.
  socket.set_option(tcp::no_delay(true), ec);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx_);
  // This deadline covers the TLS handshake and the request read. When it expires, the operation
  // fails and the coroutine ends, which closes the socket.
  beast::get_lowest_layer(stream).expires_after(kStepTimeout);
  co_await stream.async_handshake(ssl::stream_base::server, redirect);
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buffer, req, redirect);
  if (ec) co_return;

  // A request without an upgrade is answered as HTTP on the same stream, and the connection then
  // ends.
  if (!websocket::is_upgrade(req)) {
    co_await answer_http(stream, req);
    co_return;
  }
  bool refuse;
  bool read;
  {
    std::lock_guard lock(mutex_);
    // Both settings are read once per connection, so a change applies only to connections upgraded
    // later.
    refuse = refuse_upgrades_;
    read = answer_pings_;
  }
  if (refuse) {
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.body() = "upgrade refused";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, redirect);
    co_return;
  }

  // Clears the TCP deadline; from here on, the WebSocket timeouts set below apply.
  beast::get_lowest_layer(stream).expires_never();
  auto session = std::make_shared<WsSession>(*this, WsStream(std::move(stream)));
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kStepTimeout;
  // No idle timeout and no automatic pings. The server pings only when a test asks, and it never
  // closes a quiet client on its own.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  session->ws().set_option(limits);
  co_await session->ws().async_accept(req, redirect);
  if (ec) co_return;

  {
    std::lock_guard lock(mutex_);
    Record record;
    // The id is the record's index, assigned under the lock, so ids count up from 0 in the order
    // the handshakes complete.
    record.info.id = static_cast<int>(records_.size());
    record.info.path = std::string(req.target());
    if (auto it = req.find("X-Api-Key"); it != req.end()) record.info.api_key = it->value();
    record.session = session;
    // A session that does not read has no read coroutine holding it, so its record keeps it alive.
    if (!read) record.unread = session;
    session->set_id(record.info.id);
    records_.push_back(std::move(record));
  }
  cv_.notify_all();
  // serve() stays suspended here for the life of the connection.
  if (read) co_await session->read_loop();
}

net::awaitable<void> TestAudioServer::Impl::stall(tcp::socket socket) {
  // Reads the client's data and throws it away until the client closes or an error occurs; no TLS
  // handshake is ever answered.
  std::array<char, 4096> sink{};
  beast::error_code ec;
  while (!ec) {
    co_await socket.async_read_some(net::buffer(sink), net::redirect_error(net::use_awaitable, ec));
  }
  {
    std::lock_guard lock(mutex_);
    --stalls_open_;
  }
  cv_.notify_all();
}

net::awaitable<void> TestAudioServer::Impl::answer_http(
    beast::ssl_stream<beast::tcp_stream>& stream, const http::request<http::string_body>& req) {
  HttpRequestInfo info;
  info.target = std::string(req.target());
  if (auto it = req.find("X-Api-Key"); it != req.end()) info.api_key = it->value();
  if (auto it = req.find(http::field::content_type); it != req.end()) {
    info.content_type = it->value();
  }
  // The default is 404. Only targets ending in "apikey/channels" get the configured status and
  // body, whatever the request method.
  http::response<http::string_body> res{http::status::not_found, req.version()};
  {
    std::lock_guard lock(mutex_);
    http_requests_.push_back(info);
    if (info.target.ends_with("apikey/channels")) {
      res.result(static_cast<unsigned>(channels_status_));
      res.set(http::field::content_type, "application/json");
      res.body() = channels_body_;
    }
  }
  cv_.notify_all();
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  // Sends the TLS close_notify after the response. Its error is not checked, because the
  // connection ends either way.
  co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
}

void TestAudioServer::Impl::with_session(int id, std::function<void(WsSession&)> f) {
  std::shared_ptr<WsSession> session;
  {
    std::lock_guard lock(mutex_);
    // Unknown ids and sessions already destroyed make this a no-op, and f is not called.
    if (id < 0 || id >= static_cast<int>(records_.size())) return;
    session = records_[id].session.lock();
  }
  if (!session) return;
  // The session copy in the lambda keeps it alive until f runs on the server thread.
  net::post(ioc_, [session, f = std::move(f)] { f(*session); });
}

void TestAudioServer::Impl::record_pong(int id) {
  {
    std::lock_guard lock(mutex_);
    if (id >= 0 && static_cast<std::size_t>(id) < records_.size()) ++records_[id].pongs;
  }
  cv_.notify_all();
}

void TestAudioServer::Impl::record_frame(ReceivedFrame frame) {
  FrameHook hook;
  {
    std::lock_guard lock(mutex_);
    // The frame is cut before it is copied into the record and before the hook sees it, so both
    // get the shortened data.
    if (!frame.text && frame.data.size() > binary_record_limit_) {
      frame.data.resize(binary_record_limit_);
    }
    records_[frame.connection_id].frames.push_back(frame);
    // The hook is copied under the lock and called after unlocking, so it can call back into the
    // server, for example frames_of() or close(), which lock mutex_ again.
    hook = hook_;
  }
  cv_.notify_all();
  if (hook) hook(owner_, frame);
}

void TestAudioServer::Impl::mark_closed(int id, int code) {
  {
    std::lock_guard lock(mutex_);
    auto& info = records_[id].info;
    // Only the first close is recorded; later calls, such as drop() after close(), keep the first
    // code.
    if (!info.open) return;
    info.open = false;
    info.close_code = code;
  }
  cv_.notify_all();
}

void TestAudioServer::Impl::keep_unread(int id, std::shared_ptr<WsSession> session) {
  std::lock_guard lock(mutex_);
  records_[id].unread = std::move(session);
}

void TestAudioServer::Impl::release_unread(int id) {
  std::shared_ptr<WsSession> last;
  {
    std::lock_guard lock(mutex_);
    // Moving the session out under the lock lets it be destroyed after unlocking, so no session
    // destructor runs with mutex_ held.
    last = std::move(records_[id].unread);
  }
}

TestAudioServer::TestAudioServer(const CertFiles& cert)
    : impl_(std::make_unique<Impl>(*this, cert)) {}

TestAudioServer::~TestAudioServer() = default;

std::uint16_t TestAudioServer::port() const { return impl_->port_; }

std::string TestAudioServer::base_url() const {
  // Uses the name "localhost", which matches the DNS name in certificates from
  // TestCa::localhost().
  return "https://localhost:" + std::to_string(port()) + "/";
}

void TestAudioServer::set_channels_answer(int status, std::string body) {
  std::lock_guard lock(impl_->mutex_);
  impl_->channels_status_ = status;
  impl_->channels_body_ = std::move(body);
}

std::vector<HttpRequestInfo> TestAudioServer::http_requests() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->http_requests_;
}

std::vector<ConnectionInfo> TestAudioServer::connections() const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<ConnectionInfo> out;
  for (const auto& r : impl_->records_) out.push_back(r.info);
  return out;
}

std::vector<ReceivedFrame> TestAudioServer::frames(const std::string& path) const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<ReceivedFrame> out;
  for (const auto& r : impl_->records_) {
    if (r.info.path == path) out.insert(out.end(), r.frames.begin(), r.frames.end());
  }
  // Merges the frames of every connection on the path by arrival time. The sort is stable, so
  // frames with equal times keep record order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.steady_time < b.steady_time;
  });
  return out;
}

std::vector<ReceivedFrame> TestAudioServer::frames_of(int connection_id) const {
  std::lock_guard lock(impl_->mutex_);
  if (connection_id < 0 || connection_id >= static_cast<int>(impl_->records_.size())) return {};
  return impl_->records_[connection_id].frames;
}

bool TestAudioServer::wait_for_connections(std::size_t count, Millis timeout) const {
  // Counts completed WebSocket handshakes, including those of connections closed since.
  return impl_->wait(timeout, [&] { return impl_->records_.size() >= count; });
}

bool TestAudioServer::wait_for_frames(const std::string& path, std::size_t count,
                                      Millis timeout) const {
  return impl_->wait(timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->records_) {
      if (r.info.path == path) n += r.frames.size();
    }
    return n >= count;
  });
}

bool TestAudioServer::wait_for_frames(const std::string& path, const FramesDone& done,
                                      Millis timeout) const {
  // Polled: the predicate runs on a copy, without the lock.
  return wait_until([&] { return done(frames(path)); }, timeout);
}

bool TestAudioServer::wait_for_closed(int connection_id, Millis timeout) const {
  return impl_->wait(timeout, [&] {
    // A negative id becomes a huge size_t and fails the bound check, so the wait runs until its
    // timeout.
    auto id = static_cast<std::size_t>(connection_id);
    return id < impl_->records_.size() && !impl_->records_[id].info.open;
  });
}

void TestAudioServer::send_text(int connection_id, std::string text) {
  impl_->with_session(connection_id,
                      [m = std::move(text)](WsSession& s) mutable { s.send(std::move(m)); });
}

std::optional<std::chrono::microseconds> TestAudioServer::ping_round_trip(int connection_id,
                                                                         Millis timeout) {
  int before;
  {
    std::lock_guard lock(impl_->mutex_);
    if (connection_id < 0 || static_cast<std::size_t>(connection_id) >= impl_->records_.size()) {
      return std::nullopt;
    }
    // The pong count is sampled before the ping, so an earlier pong cannot satisfy the wait.
    before = impl_->records_[connection_id].pongs;
  }
  auto sent = std::chrono::steady_clock::now();
  // The ping goes through the write queue, so it waits behind queued messages and the measured
  // time includes them.
  impl_->with_session(connection_id, [](WsSession& s) { s.send(Ping{}); });
  bool answered = impl_->wait(timeout, [&] { return impl_->records_[connection_id].pongs > before; });
  if (!answered) return std::nullopt;
  // Measures from posting the ping to the moment its pong is recorded. If no pong comes in time,
  // such as when the session is not reading, the result is nullopt.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
}

void TestAudioServer::send_binary(int connection_id, std::vector<std::uint8_t> data) {
  impl_->with_session(connection_id,
                      [m = std::move(data)](WsSession& s) mutable { s.send(std::move(m)); });
}

void TestAudioServer::close(int connection_id, int code, std::string reason) {
  impl_->with_session(connection_id, [code, r = std::move(reason)](WsSession& s) mutable {
    s.close(code, std::move(r));
  });
}


void TestAudioServer::drop(int connection_id) {
  impl_->with_session(connection_id, [](WsSession& s) { s.drop(); });
}

void TestAudioServer::set_binary_record_limit(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex_);
  impl_->binary_record_limit_ = bytes;
}

void TestAudioServer::stop_reading(int connection_id, Millis release_after) {
  impl_->with_session(connection_id,
                      [release_after](WsSession& s) { s.stop_reading(release_after); });
}

void TestAudioServer::slow_reads(int connection_id, Millis delay, int reads) {
  impl_->with_session(connection_id, [delay, reads](WsSession& s) { s.slow_reads(delay, reads); });
}

void TestAudioServer::send_raw(int connection_id, std::vector<std::uint8_t> bytes,
                               bool then_drop) {
  impl_->with_session(connection_id, [m = std::move(bytes), then_drop](WsSession& s) mutable {
    s.send(RawBytes{std::move(m), then_drop});
  });
}

// Applies to the next count accepted sockets and replaces any count still left.
void TestAudioServer::stall_handshakes(int count) {
  std::lock_guard lock(impl_->mutex_);
  impl_->handshakes_to_stall_ = count;
}

std::size_t TestAudioServer::stalled_handshakes() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->stalled_handshakes_;
}

std::size_t TestAudioServer::stalls_open() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->stalls_open_;
}

void TestAudioServer::set_refuse_upgrades(bool refuse) {
  std::lock_guard lock(impl_->mutex_);
  impl_->refuse_upgrades_ = refuse;
}

void TestAudioServer::set_answer_pings(bool answer) {
  std::lock_guard lock(impl_->mutex_);
  impl_->answer_pings_ = answer;
}

void TestAudioServer::set_frame_hook(FrameHook hook) {
  std::lock_guard lock(impl_->mutex_);
  impl_->hook_ = std::move(hook);
}

TestAudioServer::FrameHook TestAudioServer::close_after_first_text(int code) {
  // Closes a connection at its first text frame: the loop returns if any earlier-indexed frame of
  // that connection was text. Binary frames neither trigger the close nor count as earlier text.
  return [code](TestAudioServer& server, const ReceivedFrame& frame) {
    if (!frame.text) return;
    for (const auto& earlier : server.frames_of(frame.connection_id)) {
      if (earlier.index < frame.index && earlier.text) return;
    }
    server.close(frame.connection_id, code);
  };
}

}  // namespace vemo::test
