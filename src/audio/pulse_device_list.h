// PulseAudio sources and sinks by description and name, for the device lists.
// The seam lists what the server has; get_pulse_sources/get_pulse_sinks drop
// monitors and log the result. Any thread; each call is a fresh connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace vemo {

struct PulseEntry {
  std::string description;
  std::string name;
  bool operator==(const PulseEntry&) const = default;
};

class PulseDeviceList {
 public:
  virtual ~PulseDeviceList() = default;
  // Everything the server lists, in its order. Throws AudioError when the
  // server cannot be reached.
  virtual std::vector<PulseEntry> list_sources() = 0;
  virtual std::vector<PulseEntry> list_sinks() = 0;
};

// The real list (libpulse), or null in builds without PulseAudio.
std::unique_ptr<PulseDeviceList> make_pulse_device_list();

// Sources (sinks) whose description does not contain "Monitor" (case-sensitive),
// in the server's order; logged at INFO.
std::vector<PulseEntry> get_pulse_sources(PulseDeviceList& pulse);
std::vector<PulseEntry> get_pulse_sinks(PulseDeviceList& pulse);

Json to_json(const std::vector<PulseEntry>& entries);

}  // namespace vemo
