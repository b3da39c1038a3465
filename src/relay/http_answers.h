// The relay's plain HTTPS answers: the authorization API (channels a key may
// use), the status page and the Prometheus metrics text.
#pragma once

#include <string>
#include <vector>

#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/relay_config.h"

namespace vemo::relay {

struct HttpAnswer {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// GET <base>apikey/channels: 200 and the JSON list of {id, name, description}
// the key may use; 401 for an absent or unknown key.
HttpAnswer channels_answer(const RelayConfig& config, const std::string& api_key);

// Prometheus text exposition format.
std::string metrics_text(const std::vector<ChannelStatus>& channels, const Metrics& metrics);

// A small HTML page: channels, who is online, who is talking, the counters.
std::string status_page(const std::vector<ChannelStatus>& channels, const Metrics& metrics);

// Routes one request by method and target.
HttpAnswer answer_request(const std::string& method, const std::string& target,
                          const std::string& api_key, const RelayConfig& config, const Hub& hub,
                          const Metrics& metrics);

}  // namespace vemo::relay
