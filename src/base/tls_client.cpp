#include "base/tls_client.h"

#include <boost/asio/ip/address.hpp>

#include "base/logging.h"

namespace vemo {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> make_client_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) LOG_WARNING("No default certificate store: {}", ec.message());
  return ctx;
}

void verify_server_name(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host) {
  // The stream's SSL object exists already: set its mode, not only the context's.
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(host));
  // SNI: many hosts need it to pick the right certificate. It must not carry an address.
  beast::error_code address_ec;
  boost::asio::ip::make_address(host, address_ec);
  if (address_ec) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
}

boost::beast::error_code verify_server(ssl::context& ctx,
                                       beast::ssl_stream<beast::tcp_stream>& stream,
                                       const std::string& host) {
  beast::error_code ec;
  ctx.set_default_verify_paths(ec);
  verify_server_name(stream, host);
  return ec;
}

}  // namespace vemo
