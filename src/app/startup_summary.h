// The lines that tell a user, right after start-up, where things are: the
// version and environment, the GUI's address, which endpoints are set and how
// many channels are configured; and a warning when a configured API key
// cannot be used because its endpoint is missing or not https.
#pragma once

#include <string>
#include <vector>

#include "base/app_context.h"

namespace vemo {

struct StartupFacts {
  std::string environment;  // "QA", "UAT" or "PROD"
  Endpoints endpoints;
  bool gui = true;  // false with --nogui
  std::string gui_interface;
  int gui_port = 0;
  std::size_t configured_channels = 0;
  bool api_key = false;  // a non-empty key is configured
  std::string env_file;  // where the endpoint variables are read from
};

// "http://127.0.0.1:8765/", with brackets around an IPv6 address.
std::string gui_url(const std::string& interface, int port);

// The INFO lines, in order.
std::vector<std::string> startup_summary(const StartupFacts& facts);

// The WARNING lines: with an API key, an API_URL_<env> that is missing or not
// https, and a missing AUDIO_SERVER_URL_<env>. Each names the variable and
// web/.env.
std::vector<std::string> endpoint_warnings(const StartupFacts& facts);

// Logs both.
void log_startup_summary(const StartupFacts& facts);

}  // namespace vemo
