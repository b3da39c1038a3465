/*
 * Reads port numbers from configuration and takes a listener off its ports. Ports are deduplicated
 * first, so ports {5000, 5000, 5001} give two removals; a failed removal is logged and the others
 * still proceed.
 */
#include "sources/udp_input_ports.h"

#include <algorithm>
#include <stdexcept>

#include "base/logging.h"
#include "sources/udp_socket_manager.h"

namespace vemo {

int port_from_json(const Json& value, const std::string& key) {
  // Only JSON integers pass, so 5000.0 or "5000" throw.
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<int>(n);
  }
  throw std::invalid_argument(key + " must be a UDP port number (0-65535), not " + value.dump());
}

void remove_udp_listeners(UDPSocketManager& udp, const std::vector<int>& ports,
                          const UdpListener* self, const std::string& channel_id) {
  std::vector<int> distinct;
  for (int port : ports) {
    if (std::find(distinct.begin(), distinct.end(), port) == distinct.end()) {
      distinct.push_back(port);
    }
  }
  for (int port : distinct) {
    try {
      udp.remove_listener(port, self);
      LOG_INFO("UDP listener removed for port {} on channel {}.", port, channel_id);
    } catch (const std::exception& e) {
      LOG_ERROR("Error removing UDP listener for port {} on channel {}: {}", port, channel_id,
                e.what());
    }
  }
}

}  // namespace vemo
