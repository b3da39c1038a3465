// One HTTP connection to the GUI server: serves the web folder to GET and
// HEAD, refuses foreign Host headers and requests without the session secret
// (cookie or token), and hands a same-origin upgrade on the bridge path over
// to a WebSocketSession. Runs entirely on the io thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vemo::gui {

class Bridge;

inline constexpr const char* kBridgePath = "/bridge";

struct SiteOptions {
  std::filesystem::path web_dir;
  std::string gui_interface;  // the configured listen address, as written
  std::string session_token;  // the secret a request must show (page_access.h)
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<const SiteOptions> site,
              std::shared_ptr<Bridge> bridge);

  void run();

 private:
  void do_read();
  void on_read(boost::beast::error_code ec, std::size_t bytes);
  template <class Response>
  void send(Response&& res);
  void on_write(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);
  void do_close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const SiteOptions> site_;
  std::shared_ptr<Bridge> bridge_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<void> response_;  // keeps the response alive during the write
};

}  // namespace vemo::gui
