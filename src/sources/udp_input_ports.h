// Helpers the UDP inputs share for their port registrations: reading a port
// number from the configuration and releasing registrations with the cleanup
// log lines. Called on the threads that build and clean up channels.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace vemo {

class UDPSocketManager;
class UdpListener;

// A whole number from 0 to 65535; throws std::invalid_argument otherwise.
int port_from_json(const Json& value, const std::string& key);

// Removes `self` from each distinct port, logging each removal or its failure.
void remove_udp_listeners(UDPSocketManager& udp, const std::vector<int>& ports,
                          const UdpListener* self, const std::string& channel_id);

}  // namespace vemo
