/*
 * Accepts TCP connections on a strand and hands each socket to a new HttpSession on a strand of
 * its own, then queues the next accept. The constructor binds and listens, so port() is known
 * before run() starts the accept chain. Each handler holds the Listener alive through
 * shared_from_this. An accept error other than cancellation goes to retry_later, which waits on a
 * timer sharing the acceptor's strand; the next success resets the delay. close() shuts both the
 * acceptor and the timer, which ends the chain.
 */
#include "gui/listener.h"

#include <algorithm>

#include <boost/asio/strand.hpp>

#include "base/logging.h"

namespace vemo::gui {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
constexpr std::chrono::milliseconds kFirstRetryDelay{100};
constexpr std::chrono::milliseconds kLongestRetryDelay{1000};
}  // namespace

Listener::Listener(net::io_context& ioc, const tcp::endpoint& endpoint,
                   std::shared_ptr<const SiteOptions> site, std::shared_ptr<Bridge> bridge)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_timer_(acceptor_.get_executor()), site_(std::move(site)),
      bridge_(std::move(bridge)) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  // Read back from the socket, so binding to port 0 yields the port the system picked.
  port_ = acceptor_.local_endpoint().port();
}

void Listener::run() { do_accept(); }

void Listener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  retry_timer_.cancel();
}

void Listener::do_accept() {
  acceptor_.async_accept(net::make_strand(ioc_),
                         boost::beast::bind_front_handler(&Listener::on_accept,
                                                          shared_from_this()));
}

void Listener::on_accept(boost::beast::error_code ec, tcp::socket socket) {
  // Cancellation from close() or a closed acceptor ends the chain without queuing another accept,
  // so the last shared_ptr can drop.
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) return retry_later(ec);
  if (retry_delay_.count() != 0) {
    LOG_INFO("GUI server accepts connections again");
    retry_delay_ = std::chrono::milliseconds(0);
  }
  std::make_shared<HttpSession>(std::move(socket), site_, bridge_)->run();
  do_accept();
}

void Listener::retry_later(const boost::beast::error_code& ec) {
  // The failed connection stays queued, so an immediate retry would fail at
  // once again and keep the io thread busy.
  if (retry_delay_.count() == 0) {
    retry_delay_ = kFirstRetryDelay;
    LOG_WARNING("GUI server cannot accept a connection: {}; retrying in {} ms", ec.message(),
                retry_delay_.count());
  } else {
    // Doubles from the first 100 ms: 100, 200, 400, 800, then 1000 for every later failure until
    // an accept succeeds.
    retry_delay_ = std::min(retry_delay_ * 2, kLongestRetryDelay);
    LOG_DEBUG("GUI server cannot accept a connection: {}; retrying in {} ms", ec.message(),
              retry_delay_.count());
  }
  retry_timer_.expires_after(retry_delay_);
  retry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& wait_ec) {
    // A cancelled wait (close() during the delay) or a closed acceptor stops the retry.
    if (wait_ec || !self->acceptor_.is_open()) return;
    self->do_accept();
  });
}

}  // namespace vemo::gui
