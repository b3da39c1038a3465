#include "gui/websocket_session.h"

#include "base/logging.h"
#include "gui/bridge.h"

namespace vemo::gui {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

namespace {
// A page that stops reading must not make the program hoard memory. While a
// page lags, callbacks are dropped first; a result that would take the queue
// past its hard limit closes the page instead.
constexpr std::size_t kDropCallbacksAtMessages = 2048;
constexpr std::size_t kDropCallbacksAtBytes = 2 * 1024 * 1024;
constexpr std::size_t kMaxQueuedMessages = 4096;
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// A page's largest message, a whole configuration, is a few kilobytes.
constexpr std::size_t kMaxIncomingMessage = 1024 * 1024;
}  // namespace

WebSocketSession::WebSocketSession(net::ip::tcp::socket&& socket, std::shared_ptr<Bridge> bridge)
    : ws_(std::move(socket)), bridge_(std::move(bridge)) {}

WebSocketSession::~WebSocketSession() {
  if (joined_) bridge_->leave(this);
}

void WebSocketSession::run(beast::http::request<beast::http::string_body> req) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(beast::http::field::server, "VemoStream");
  }));
  ws_.read_message_max(kMaxIncomingMessage);
  ws_.async_accept(req, beast::bind_front_handler(&WebSocketSession::on_accept,
                                                  shared_from_this()));
}

void WebSocketSession::on_accept(beast::error_code ec) {
  if (ec) return;
  joined_ = true;
  bridge_->join(shared_from_this());
  do_read();
}

void WebSocketSession::do_read() {
  ws_.async_read(buffer_,
                 beast::bind_front_handler(&WebSocketSession::on_read, shared_from_this()));
}

void WebSocketSession::on_read(beast::error_code ec, std::size_t) {
  if (ec) return;  // closed or failed: the destructor reports the page gone
  if (ws_.got_text()) {
    bridge_->on_text(shared_from_this(), beast::buffers_to_string(buffer_.data()));
  }
  buffer_.consume(buffer_.size());
  do_read();
}

void WebSocketSession::send(std::shared_ptr<const std::string> message, bool droppable) {
  net::post(ws_.get_executor(),
            beast::bind_front_handler(&WebSocketSession::on_send, shared_from_this(),
                                      std::move(message), droppable));
}

void WebSocketSession::on_send(std::shared_ptr<const std::string> message, bool droppable) {
  if (!joined_ || dropped_) return;
  // The message in flight is always allowed, however large.
  if (!queue_.empty()) {
    std::size_t messages = queue_.size() + 1;
    std::size_t bytes = queued_bytes_ + message->size();
    if (droppable && (messages > kDropCallbacksAtMessages || bytes > kDropCallbacksAtBytes)) return;
    if (messages > kMaxQueuedMessages || bytes > kMaxQueuedBytes) return drop();
  }
  queued_bytes_ += message->size();
  queue_.push_back(std::move(message));
  if (queue_.size() > 1) return;  // a write is in flight; on_write continues
  ws_.text(true);
  ws_.async_write(net::buffer(*queue_.front()),
                  beast::bind_front_handler(&WebSocketSession::on_write, shared_from_this()));
}

void WebSocketSession::on_write(beast::error_code ec, std::size_t) {
  if (ec) {
    queue_.clear();
    queued_bytes_ = 0;
    return;
  }
  queued_bytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (queue_.empty()) return;
  ws_.async_write(net::buffer(*queue_.front()),
                  beast::bind_front_handler(&WebSocketSession::on_write, shared_from_this()));
}

void WebSocketSession::drop() {
  LOG_WARNING("Closing a GUI page that does not read its messages ({} waiting, {} bytes)",
              queue_.size(), queued_bytes_);
  dropped_ = true;
  // No close handshake: its frame would wait behind the writes the page does
  // not read. Closing the socket ends the pending read and write.
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

void WebSocketSession::close() {
  net::post(ws_.get_executor(), [self = shared_from_this()] {
    if (!self->ws_.is_open()) return;
    self->ws_.async_close(websocket::close_code::going_away, [self](beast::error_code) {});
  });
}

}  // namespace vemo::gui
