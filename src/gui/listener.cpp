#include "gui/listener.h"

#include <boost/asio/strand.hpp>

namespace vemo::gui {
namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(net::io_context& ioc, const tcp::endpoint& endpoint,
                   std::shared_ptr<const SiteOptions> site, std::shared_ptr<Bridge> bridge)
    : ioc_(ioc), acceptor_(net::make_strand(ioc)), site_(std::move(site)),
      bridge_(std::move(bridge)) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
}

void Listener::run() { do_accept(); }

void Listener::close() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void Listener::do_accept() {
  acceptor_.async_accept(net::make_strand(ioc_),
                         boost::beast::bind_front_handler(&Listener::on_accept,
                                                          shared_from_this()));
}

void Listener::on_accept(boost::beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (!ec) std::make_shared<HttpSession>(std::move(socket), site_, bridge_)->run();
  do_accept();
}

}  // namespace vemo::gui
