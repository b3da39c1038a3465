// The local GUI server: HTTP for the web folder and the bridge WebSocket, on
// one io_context run by one thread of its own. start()/stop() may be called
// from any thread but the io and bridge threads; run() blocks its caller
// until stop().
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace vemo {
class PageLink;
}

namespace vemo::gui {

class Bridge;
class Listener;
class Operations;

struct GuiServerOptions {
  std::string gui_interface = "127.0.0.1";  // address or host name to listen on
  unsigned short gui_port = 0;              // 0: any free port (tests)
  std::filesystem::path web_dir;
  // The secret that admits a browser (page_access.h); made at start when empty.
  std::string session_token;
};

class GuiServer {
 public:
  GuiServer(GuiServerOptions options, Operations& operations, PageLink& page);
  ~GuiServer();
  GuiServer(const GuiServer&) = delete;
  GuiServer& operator=(const GuiServer&) = delete;

  // Binds, listens and starts serving. Throws when the address cannot be used.
  void start();
  // start(), then blocks until stop().
  void run();
  // Stops serving and joins the threads. Idempotent.
  void stop();

  unsigned short port() const { return port_; }
  const std::string& session_token() const { return options_.session_token; }
  std::size_t page_count() const;

 private:
  GuiServerOptions options_;
  Operations& operations_;
  PageLink& page_;
  boost::asio::io_context ioc_{1};
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<Listener> listener_;
  unsigned short port_ = 0;
  std::jthread io_thread_;

  std::mutex state_mutex_;  // guards running_, stopped_
  std::condition_variable state_cv_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace vemo::gui
