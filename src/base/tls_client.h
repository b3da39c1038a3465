// Server checks shared by the program's TLS client connections (the audio
// server's WebSocket and the authorization API). Call before the handshake.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

namespace vemo {

// A client context with OpenSSL's default trust store loaded (SSL_CERT_FILE /
// SSL_CERT_DIR select another one), for connections that share one. A store
// that cannot be loaded is logged; every handshake then fails verification.
std::shared_ptr<boost::asio::ssl::context> make_client_tls_context();

// Makes `stream` require a certificate valid for `host` and names `host` for
// SNI unless it is an address. Call before the handshake.
void verify_server_name(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                        const std::string& host);

// Loads OpenSSL's default trust store into `ctx` (SSL_CERT_FILE / SSL_CERT_DIR
// select another one), makes `stream` require a certificate valid for `host`
// and names `host` for SNI unless it is an address. The returned error is the
// trust store's loading failure, if any; the checks are in place regardless.
boost::beast::error_code verify_server(boost::asio::ssl::context& ctx,
                                       boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                                       const std::string& host);

}  // namespace vemo
