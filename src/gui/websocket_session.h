// One page's bridge connection. Reads run on the io thread and hand each text
// message to the Bridge; send() may be called from any thread and posts onto
// the session's strand, where a queue keeps whole messages in order, one write
// in flight at a time. All members below are touched only on the strand.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vemo::gui {

class Bridge;

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<Bridge> bridge);
  ~WebSocketSession();

  // Accepts the upgrade request and starts reading.
  void run(boost::beast::http::request<boost::beast::http::string_body> req);
  // Queues one whole message. A callback (droppable) is skipped while the
  // page lags far behind; a result that finds the queue full closes the page.
  void send(std::shared_ptr<const std::string> message, bool droppable);
  // Starts a close handshake.
  void close();

 private:
  void on_accept(boost::beast::error_code ec);
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  void on_send(std::shared_ptr<const std::string> message, bool droppable);
  void on_write(boost::beast::error_code ec, std::size_t bytes);
  // Closes the connection of a page that has stopped reading.
  void drop();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<Bridge> bridge_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;  // the sizes of queue_'s messages
  bool joined_ = false;
  bool dropped_ = false;
};

}  // namespace vemo::gui
