/*
 * Decides whether the page is reachable and forwards callbacks, each a function name plus a JSON
 * argument array, through a replaceable transport. The heartbeat time is atomic, so any thread can
 * record or read it. The transport sits in a shared_ptr that is swapped under a mutex; call()
 * copies the pointer out, so the transport runs without the lock and stays alive through a
 * concurrent set_transport().
 */
#include "base/page_link.h"

namespace vemo {

double PageLink::heartbeat() {
  double t = clock_.now();
  last_heartbeat_time_.store(t);
  return t;
}

bool PageLink::browser_connected() const {
  // With a heartbeat at 100 s, a check at 129.9 s is connected and one at 130 s is not; before the
  // first heartbeat the stored time is 0.
  return config_gui_ && (clock_.now() - last_heartbeat_time_.load()) < kHeartbeatInterval;
}

void PageLink::set_transport(Transport transport) {
  // An empty function is stored as null, so call() needs only a pointer test.
  auto next = transport ? std::make_shared<const Transport>(std::move(transport)) : nullptr;
  std::lock_guard lock(transport_mutex_);
  transport_ = std::move(next);
}

bool PageLink::call(std::string_view function, const Json& args) {
  if (!browser_connected()) return false;
  std::shared_ptr<const Transport> transport;
  {
    std::lock_guard lock(transport_mutex_);
    transport = transport_;
  }
  // The result reports only that the browser counted as connected; with no transport installed the
  // call still returns true.
  if (transport) (*transport)(function, args);
  return true;
}

bool PageLink::updateAudioLevel(const std::string& channel_id, std::string_view tx_rx, int level) {
  return call("updateAudioLevel", Json::array({channel_id, tx_rx, level}));
}

bool PageLink::updateSenderName(const std::string& channel_id, const std::string& text) {
  return call("updateSenderName", Json::array({channel_id, text}));
}

bool PageLink::updateTxRadioSenderName(const std::string& channel_id, const std::string& text) {
  return call("updateTxRadioSenderName", Json::array({channel_id, text}));
}

bool PageLink::log_output(const std::string& text) {
  return call("log_output", Json::array({text}));
}

}  // namespace vemo
