// The rank of a UDP port and the arbitration between busy ports. Plain values
// and pure functions; the listener manager calls them on its receive threads.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>

namespace vemo {

// A smaller number is the more important one.
struct PortPriority {
  int channel_priority = 0;  // rank of the radio channel the port belongs to
  int port_priority = 0;     // rank of the port within its radio channel
  auto operator<=>(const PortPriority&) const = default;
};

// "PortPriority(channel_priority=1, port_priority=0)".
std::string to_string(const PortPriority& priority);

// Whether an active port of priority `active` holds off a datagram of a port of
// priority `arriving`, given the configured scan mode of the arriving port's channel.
bool blocks(const PortPriority& active, const PortPriority& arriving, std::string_view scan_mode);

// Whether a datagram of priority `arriving` may pass while the ports of
// `active_ports` (the arriving port itself included when active) are busy.
bool passes_arbitration(const PortPriority& arriving, std::string_view scan_mode,
                        std::span<const PortPriority> active_ports);

}  // namespace vemo
