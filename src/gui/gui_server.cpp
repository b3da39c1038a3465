/*
 * Owns the io_context, the Bridge and the Listener. start() builds them once under state_mutex_
 * and runs the io_context on its own thread. stop() tears them down in a fixed order: the bridge
 * first, then the io thread, then the listener. run() waits on state_cv_ until stopped_ is set,
 * and once stopped the server never starts again.
 */
#include "gui/gui_server.h"

#include <boost/asio/ip/tcp.hpp>

#include "base/logging.h"
#include "gui/bridge.h"
#include "gui/listener.h"
#include "gui/page_access.h"

namespace vemo::gui {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

tcp::endpoint endpoint_for(net::io_context& ioc, const std::string& interface,
                           unsigned short port) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(interface, ec);
  // A literal address is used as is; anything else is resolved, and resolve throws when the name
  // cannot be found.
  if (!ec) return {address, port};
  // A host name ("localhost"): listen on the first address it resolves to.
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(interface, std::to_string(port));
  return results.begin()->endpoint();
}

}  // namespace

GuiServer::GuiServer(GuiServerOptions options, Operations& operations, PageLink& page)
    : options_(std::move(options)), operations_(operations), page_(page) {
  // Made here so session_token() is valid before start().
  if (options_.session_token.empty()) options_.session_token = make_session_token();
}

GuiServer::~GuiServer() { stop(); }

void GuiServer::start() {
  std::lock_guard lock(state_mutex_);
  // A second start, or a start after stop, does nothing.
  if (running_ || stopped_) return;
  auto site = std::make_shared<const SiteOptions>(
      SiteOptions{options_.web_dir, options_.gui_interface, options_.session_token});
  bridge_ = std::make_shared<Bridge>(operations_, page_);
  listener_ = std::make_shared<Listener>(
      ioc_, endpoint_for(ioc_, options_.gui_interface, options_.gui_port), site, bridge_);
  // Taken from the listener, so port() reports the port actually in use and not the configured
  // one.
  port_ = listener_->port();
  bridge_->start();
  listener_->run();
  io_thread_ = std::jthread([this] {
    // The work guard keeps run() from returning while idle; the loop re-enters run() after a
    // handler throws and ends only after ioc_.stop().
    auto guard = net::make_work_guard(ioc_);
    // A failing handler must not take the GUI down with it.
    while (!ioc_.stopped()) {
      try {
        ioc_.run();
      } catch (...) {
        LOG_EXCEPTION("GUI server handler failed");
      }
    }
  });
  running_ = true;
  LOG_DEBUG("GUI server listening on {}:{}", options_.gui_interface, port_);
}

void GuiServer::run() {
  start();
  std::unique_lock lock(state_mutex_);
  state_cv_.wait(lock, [&] { return stopped_; });
}

void GuiServer::stop() {
  {
    std::lock_guard lock(state_mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Stopped before it ever started: nothing to tear down, but waiters in run() are still woken.
    if (!running_) {
      state_cv_.notify_all();
      return;
    }
  }
  // Pages first, so no callback or result is posted once the io side stops.
  bridge_->stop();
  ioc_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  listener_->close();
  state_cv_.notify_all();
}

// bridge_ is null until start(), which gives 0.
std::size_t GuiServer::page_count() const { return bridge_ ? bridge_->page_count() : 0; }

}  // namespace vemo::gui
