/*
 * Fetches one HTTPS resource with a GET. parse_url splits the URL into host, port and target. An
 * Exchange then runs resolve, connect, TLS handshake, request and response as a coroutine on an
 * io_context of its own. https_get blocks the calling thread until that io_context has no work
 * left, so each call is synchronous and shares no I/O state with any other. A single deadline,
 * taken when the coroutine starts, bounds the whole exchange; a failing step writes its reason
 * into the caller's error text and leaves the result empty.
 */
#include "app/https_client.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "app/endpoints.h"
#include "base/tls_client.h"

namespace vemo {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// The parts of an https URL; port and target keep these defaults when the URL gives none.
struct Url {
  std::string host;
  std::string port = "443";
  std::string target = "/";
};

// "https://host[:port][/path]"; nothing for anything else.
std::optional<Url> parse_url(const std::string& url, std::string& error) {
  const std::string scheme = "https://";
  if (url.compare(0, scheme.size(), scheme) != 0) {
    error = "not an https URL: " + url;
    return std::nullopt;
  }
  std::string rest = url.substr(scheme.size());
  Url out;
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) out.target = rest.substr(slash);
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    out.port = authority.substr(colon + 1);
    authority.resize(colon);
    if (!parse_port(out.port)) {
      error = "bad port in URL: " + url;
      return std::nullopt;
    }
  }
  // Brackets around an IPv6 literal are dropped before the host goes to the resolver.
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  if (authority.empty()) {
    error = "no host in URL: " + url;
    return std::nullopt;
  }
  out.host = authority;
  return out;
}

class Exchange {
 public:
  Exchange(Url url, const std::map<std::string, std::string>& headers,
           std::chrono::milliseconds timeout)
      : url_(std::move(url)), headers_(headers), timeout_(timeout) {}

  // An exception out of the coroutine replaces the reason with its message and empties the result.
  // ioc_.run() returns once the coroutine and the timer's handler are done.
  std::optional<HttpResponse> run(std::string& error) {
    verify_server(ctx_, stream_, url_.host);
    std::optional<HttpResponse> result;
    net::co_spawn(ioc_, exchange(result, error), [&](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        error = ex.what();
      }
      result.reset();
    });
    ioc_.run();
    return result;
  }

 private:
  net::awaitable<void> exchange(std::optional<HttpResponse>& result, std::string& error) {
    beast::error_code ec;
    auto redirect = net::redirect_error(net::use_awaitable, ec);
    // One deadline for every step: the timer covers resolution, and the stream's expiry set below
    // covers connect, handshake, write and read.
    auto deadline = std::chrono::steady_clock::now() + timeout_;

    // The stream's expiry does not cover name resolution.
    bool resolve_timed_out = false;
    timer_.expires_at(deadline);
    timer_.async_wait([&](beast::error_code tec) {
      if (tec) return;
      resolve_timed_out = true;
      resolver_.cancel();
    });
    auto results = co_await resolver_.async_resolve(url_.host, url_.port, redirect);
    timer_.cancel();
    // If the timer fired first, it cancelled the resolver, and the resulting aborted error is
    // reported as a time-out instead.
    if (resolve_timed_out) ec = beast::error::timeout;
    if (ec) co_return fail(error, "resolve", ec);

    auto& tcp_layer = beast::get_lowest_layer(stream_);
    tcp_layer.expires_at(deadline);
    co_await tcp_layer.async_connect(results, redirect);
    if (ec) co_return fail(error, "connect", ec);
    co_await stream_.async_handshake(ssl::stream_base::client, redirect);
    if (ec) co_return fail(error, "TLS handshake", ec);

    http::request<http::empty_body> req{http::verb::get, url_.target, 11};
    // The Host header names the port only when it is not 443, for example "host:8443".
    req.set(http::field::host, url_.port == "443" ? url_.host : url_.host + ":" + url_.port);
    req.set(http::field::user_agent, "Vemo-Stream/" VEMO_VERSION);
    for (const auto& [name, value] : headers_) req.set(name, value);
    co_await http::async_write(stream_, req, redirect);
    if (ec) co_return fail(error, "request", ec);

    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    co_await http::async_read(stream_, buffer, res, redirect);
    if (ec) co_return fail(error, "response", ec);
    tcp_layer.close();
    result = HttpResponse{static_cast<int>(res.result_int()), std::move(res.body())};
  }

  // Records "<step> failed: <message>" as the reason and closes the socket.
  void fail(std::string& error, const char* step, beast::error_code ec) {
    error = std::string(step) + " failed: " + ec.message();
    beast::get_lowest_layer(stream_).close();
  }

  Url url_;
  // Held by reference: the caller's map must outlive the Exchange, as it does inside https_get.
  const std::map<std::string, std::string>& headers_;
  std::chrono::milliseconds timeout_;
  net::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  tcp::resolver resolver_{ioc_};
  net::steady_timer timer_{ioc_};
  beast::ssl_stream<beast::tcp_stream> stream_{ioc_, ctx_};
};

}  // namespace

std::optional<HttpResponse> https_get(const std::string& url,
                                      const std::map<std::string, std::string>& headers,
                                      std::chrono::milliseconds timeout, std::string* error) {
  // Collects the reason from parsing or from the exchange; it reaches the caller only when no
  // response came.
  std::string why;
  std::optional<HttpResponse> result;
  if (auto parsed = parse_url(url, why)) {
    Exchange exchange(std::move(*parsed), headers, timeout);
    result = exchange.run(why);
  }
  if (!result && error) *error = why;
  return result;
}

}  // namespace vemo
