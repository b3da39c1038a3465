/*
 * Wraps a PulseDeviceList so callers get sources or sinks without monitor entries, and turns
 * entries into JSON records of description and name.
 */
#include "audio/pulse_device_list.h"

#include "base/logging.h"

namespace vemo {
namespace {

std::vector<PulseEntry> without_monitors(std::vector<PulseEntry> all) {
  std::vector<PulseEntry> kept;
  for (auto& e : all) {
    // Entries are moved out of the by-value list, which is discarded afterwards.
    if (e.description.find("Monitor") == std::string::npos) kept.push_back(std::move(e));
  }
  LOG_INFO("{}", to_json(kept).dump());
  return kept;
}

}  // namespace

std::vector<PulseEntry> get_pulse_sources(PulseDeviceList& pulse) {
  return without_monitors(pulse.list_sources());
}

std::vector<PulseEntry> get_pulse_sinks(PulseDeviceList& pulse) {
  return without_monitors(pulse.list_sinks());
}

Json to_json(const std::vector<PulseEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back({{"description", e.description}, {"name", e.name}});
  return list;
}

}  // namespace vemo
