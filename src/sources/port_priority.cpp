/*
 * Formats a port's rank for logs and decides, one busy port at a time, whether a datagram of
 * another port may pass.
 */
#include "sources/port_priority.h"

#include <fmt/format.h>

#include <algorithm>

namespace vemo {

std::string to_string(const PortPriority& priority) {
  return fmt::format("PortPriority(channel_priority={}, port_priority={})",
                     priority.channel_priority, priority.port_priority);
}

bool blocks(const PortPriority& active, const PortPriority& arriving, std::string_view scan_mode) {
  if (active.channel_priority == arriving.channel_priority) {
    // Within one radio channel, only a strictly more important port blocks; an equal rank, such as
    // the arriving port itself, does not.
    return active.port_priority < arriving.port_priority;
  }
  // Across radio channels, priority_scan lets a more important channel through; in any other mode
  // every busy port of another channel blocks. Under priority_scan, active rank 0 blocks arriving
  // rank 1, while active 1 lets arriving 0 pass.
  if (scan_mode == "priority_scan") return active.channel_priority < arriving.channel_priority;
  return true;
}

bool passes_arbitration(const PortPriority& arriving, std::string_view scan_mode,
                        std::span<const PortPriority> active_ports) {
  // An empty list of busy ports lets every datagram pass.
  return std::none_of(active_ports.begin(), active_ports.end(), [&](const PortPriority& active) {
    return blocks(active, arriving, scan_mode);
  });
}

}  // namespace vemo
