// The GUI bridge between the pages and the program. Pages call operations by
// name over their WebSocket; the calls run one at a time on the bridge's own
// worker thread (never on the io thread, as some block). Page callbacks come
// from any thread through the PageLink transport and go whole to every
// connected page. sessions_mutex_ guards sessions_ and closed_; queue_mutex_
// guards queue_. The wire protocol is described in docs/gui-bridge.md.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"

namespace vemo {
class PageLink;
}

namespace vemo::gui {

class Operations;
class WebSocketSession;

// The value as plain data: anything JSON text cannot carry (raw bytes,
// NaN, infinities) becomes null.
Json to_plain(const Json& value);

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(Operations& operations, PageLink& page);
  ~Bridge();

  // Starts the worker and installs the page transport.
  void start();
  // Removes the transport, closes every page and joins the worker. Nothing is
  // sent to a page afterwards. Idempotent; not from the worker itself.
  void stop();

  // Called by the sessions on the io thread.
  void join(const std::shared_ptr<WebSocketSession>& session);
  void leave(WebSocketSession* session);
  void on_text(const std::shared_ptr<WebSocketSession>& session, std::string text);

  // Sends one callback to every connected page.
  void broadcast_callback(std::string_view function, const Json& args);
  std::size_t page_count() const;

 private:
  struct Call {
    std::weak_ptr<WebSocketSession> session;
    Json id;
    std::string op;
    Json args;
  };
  void run_calls(std::stop_token stop);
  void reply(const std::weak_ptr<WebSocketSession>& session, const Json& message);

  Operations& operations_;
  PageLink& page_;

  mutable std::shared_mutex sessions_mutex_;  // guards sessions_, closed_
  std::vector<std::weak_ptr<WebSocketSession>> sessions_;
  bool closed_ = false;

  std::mutex queue_mutex_;  // guards queue_
  std::condition_variable_any queue_cv_;
  std::deque<Call> queue_;
  std::jthread worker_;
};

}  // namespace vemo::gui
