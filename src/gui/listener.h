// Accepts GUI connections and starts an HttpSession for each, every session
// on its own strand. When accepting fails (no file descriptors left, say), it
// waits before trying again, 100 ms at first and twice as long after each
// further failure, up to 1 s. Runs on the io thread.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>

#include "gui/http_session.h"

namespace vemo::gui {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds and listens at once; throws boost::system::system_error on failure.
  Listener(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint,
           std::shared_ptr<const SiteOptions> site, std::shared_ptr<Bridge> bridge);

  void run();
  // Closes the acceptor; only while the io thread does not run.
  void close();
  unsigned short port() const { return port_; }

 private:
  void do_accept();
  void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  void retry_later(const boost::beast::error_code& ec);

  boost::asio::io_context& ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::chrono::milliseconds retry_delay_{0};  // 0 while accepting works
  std::shared_ptr<const SiteOptions> site_;
  std::shared_ptr<Bridge> bridge_;
  unsigned short port_ = 0;
};

}  // namespace vemo::gui
