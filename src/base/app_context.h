// What a running program shares with its channels and inputs: the
// configuration, the page, the clock and timers, the event loop, the service
// endpoints and the TLS client settings. main() builds one; tests build their
// own with fakes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/constants.h"

namespace vemo {

class ConfigStore;
class PageLink;
class Clock;
class EventLoop;

struct Endpoints {
  std::string api_url;           // base URL of the authorization API, ends with "/"
  std::string audio_server_url;  // host name of the audio server
  int audio_server_port = 443;
};

struct AppContext {
  ConfigStore& config;
  PageLink& page;
  const Clock& clock;
  EventLoop& loop;
  Endpoints endpoints;
  bool enable_rx = false;
  // Client settings every server connection shares (trust store loaded once).
  std::shared_ptr<boost::asio::ssl::context> tls = nullptr;
  // Pause between a connection's close and the next attempt.
  std::chrono::milliseconds reconnect_delay{2000};
};

}  // namespace vemo
