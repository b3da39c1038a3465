// The program's side of the page: the browser-connected test and the page
// callbacks. Any thread may call; a call is made only while a browser is
// connected (GUI served and a heartbeat less than 30 s old), and nothing is
// queued for a page that is not. The GUI server installs the transport that
// carries a call to the page; without one, calls go nowhere.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace vemo {

inline constexpr double kHeartbeatInterval = 30.0;

class PageLink {
 public:
  // Sends one callback: function name and argument list. Must send it whole.
  using Transport = std::function<void(std::string_view function, const Json& args)>;

  PageLink(bool config_gui, const Clock& clock) : config_gui_(config_gui), clock_(clock) {}

  bool config_gui() const { return config_gui_; }

  // Records a heartbeat now and returns its time.
  double heartbeat();
  double last_heartbeat_time() const { return last_heartbeat_time_.load(); }
  // True when the GUI is served and the last heartbeat is less than 30 s old.
  bool browser_connected() const;

  void set_transport(Transport transport);

  // Page callbacks. Each tests browser_connected() right before the call and
  // returns whether the call was made.
  bool call(std::string_view function, const Json& args);
  bool updateAudioLevel(const std::string& channel_id, std::string_view tx_rx, int level);
  bool updateSenderName(const std::string& channel_id, const std::string& text);
  bool updateTxRadioSenderName(const std::string& channel_id, const std::string& text);
  bool log_output(const std::string& text);

 private:
  const bool config_gui_;
  const Clock& clock_;
  std::atomic<double> last_heartbeat_time_{0.0};
  std::mutex transport_mutex_;  // guards transport_
  std::shared_ptr<const Transport> transport_;
};

}  // namespace vemo
