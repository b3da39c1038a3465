/*
 * Serves one TCP connection, reading requests one at a time with a 30-second idle timeout. Each
 * request is checked in this order: the Host header, then the secret from the query token or from
 * a cookie named for the local port. Next come a WebSocket upgrade on the bridge path, the method,
 * a redirect that strips the token, and finally a static file. Each response is kept in response_
 * until on_write, which then reads the next request or shuts the send side. Handlers hold
 * shared_from_this(), so the session lives exactly as long as an operation is pending.
 */
#include "gui/http_session.h"

#include <chrono>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/websocket.hpp>

#include "gui/bridge.h"
#include "gui/page_access.h"
#include "gui/request_guard.h"
#include "gui/static_files.h"
#include "gui/websocket_session.h"

namespace vemo::gui {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);

// HEAD gets headers only; prepare_payload runs after the body is cleared, so Content-Length
// matches the empty body.
http::response<http::string_body> plain(const http::request<http::string_body>& req,
                                        http::status status, std::string_view text) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::server, "VemoStream");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::string(text) + "\n";
  if (req.method() == http::verb::head) res.body().clear();
  res.prepare_payload();
  return res;
}

template <class Body>
void secure_headers(http::response<Body>& res) {
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; connect-src 'self'; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

constexpr std::string_view kNoSecret =
    "Forbidden: open the page with the link VemoStream prints at start or from its tray icon";

// Cuts at the first '?' or '#': "/bridge?x#y" gives "/bridge".
std::string_view path_of(std::string_view target) {
  auto cut = target.find_first_of("?#");
  return cut == std::string_view::npos ? target : target.substr(0, cut);
}

}  // namespace

HttpSession::HttpSession(net::ip::tcp::socket&& socket, std::shared_ptr<const SiteOptions> site,
                         std::shared_ptr<Bridge> bridge)
    : stream_(std::move(socket)), site_(std::move(site)), bridge_(std::move(bridge)) {}

void HttpSession::run() {
  net::dispatch(stream_.get_executor(),
                beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
}

void HttpSession::do_read() {
  // A fresh parser per request; on_read releases the previous one's message.
  parser_.emplace();
  // Oversized headers or bodies fail the read, and the connection is then dropped.
  parser_->header_limit(16 * 1024);
  parser_->body_limit(64 * 1024);
  stream_.expires_after(kIdleTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

template <class Response>
void HttpSession::send(Response&& res) {
  // async_write needs the response to outlive this call, so it moves to the heap; response_ is
  // untyped so any response type fits.
  auto sp = std::make_shared<std::decay_t<Response>>(std::forward<Response>(res));
  response_ = sp;
  bool keep_alive = sp->keep_alive();
  http::async_write(stream_, *sp,
                    beast::bind_front_handler(&HttpSession::on_write, shared_from_this(),
                                              keep_alive));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
  // A clean close from the peer shuts the socket; any other error, including a timeout, just ends
  // the session when the last handler lets go.
  if (ec == http::error::end_of_stream) return do_close();
  if (ec) return;
  auto req = parser_->release();

  auto host = req[http::field::host];
  if (!host_allowed(host, site_->gui_interface)) {
    return send(plain(req, http::status::forbidden, "Forbidden"));
  }

  // The secret, from the session cookie or the address the operator opened.
  beast::error_code port_ec;
  // On error the endpoint is default-made, so its port is 0.
  auto cookie_name = session_cookie_name(stream_.socket().local_endpoint(port_ec).port());
  auto presented = query_token(req.target());
  // A matching query token admits the request; the cookie is checked only when it does not match.
  bool by_token = token_matches(presented, site_->session_token);
  if (!by_token &&
      !token_matches(cookie_value(req[http::field::cookie], cookie_name), site_->session_token)) {
    return send(plain(req, http::status::forbidden, kNoSecret));
  }

  if (beast::websocket::is_upgrade(req)) {
    if (path_of(req.target()) != kBridgePath ||
        !origin_allowed(req[http::field::origin], host)) {
      return send(plain(req, http::status::forbidden, "Forbidden"));
    }
    // The timeout is removed before the socket moves to the WebSocket session, so the idle limit
    // does not cut the open socket; this session ends once its handlers return.
    stream_.expires_never();
    std::make_shared<WebSocketSession>(stream_.release_socket(), bridge_)->run(std::move(req));
    return;
  }

  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plain(req, http::status::method_not_allowed, "Method Not Allowed");
    res.set(http::field::allow, "GET, HEAD");
    return send(std::move(res));
  }

  // A token in the address is always redirected away; a cookie is set only when the token matched,
  // so a request admitted by cookie with a wrong token gets a redirect without one.
  if (presented) {
    // Keep the secret out of the address bar, history and bookmarks.
    http::response<http::empty_body> res{http::status::see_other, req.version()};
    res.set(http::field::server, "VemoStream");
    res.set(http::field::location, target_without_token(req.target()));
    if (by_token) res.set(http::field::set_cookie, session_cookie(cookie_name, *presented));
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.content_length(0);
    res.keep_alive(req.keep_alive());
    return send(std::move(res));
  }

  auto resolved = resolve_target(site_->web_dir, req.target());
  if (resolved.error == TargetError::kBadRequest) {
    return send(plain(req, http::status::bad_request, "Bad Request"));
  }
  // Any other resolve error is answered as not found.
  if (resolved.error) return send(plain(req, http::status::not_found, "Not Found"));

  http::file_body::value_type body;
  beast::error_code fec;
  // A file that resolves but cannot be opened is also answered as not found.
  body.open(resolved.path.c_str(), beast::file_mode::scan, fec);
  if (fec) return send(plain(req, http::status::not_found, "Not Found"));
  auto size = body.size();
  auto type = mime_type(resolved.path.native());

  // HEAD gets the same headers and length as GET, without the file body.
  if (req.method() == http::verb::head) {
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "VemoStream");
    res.set(http::field::content_type, type);
    secure_headers(res);
    res.content_length(size);
    res.keep_alive(req.keep_alive());
    return send(std::move(res));
  }
  http::response<http::file_body> res{std::piecewise_construct, std::make_tuple(std::move(body)),
                                      std::make_tuple(http::status::ok, req.version())};
  res.set(http::field::server, "VemoStream");
  res.set(http::field::content_type, type);
  secure_headers(res);
  res.content_length(size);
  res.keep_alive(req.keep_alive());
  send(std::move(res));
}

void HttpSession::on_write(bool keep_alive, beast::error_code ec, std::size_t) {
  // A failed write drops the session with its last reference.
  if (ec) return;
  // The response is released before the next read replaces it.
  response_.reset();
  if (!keep_alive) return do_close();
  do_read();
}

void HttpSession::do_close() {
  beast::error_code ec;
  // Only the send side is shut; errors are ignored since the session is ending.
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace vemo::gui
