/*
 * Discovers sound devices into input and output lists of {id, name} records, publishes them
 * through the AudioSystem, and resolves a channel's configured device to an index.
 * setup_audio_devices is the single discovery path. It holds the system's discovery mutex,
 * optionally keeps one host API's devices, expands each "pulse" device into per-PulseAudio
 * entries, and publishes both lists together. get_audio_devices and
 * get_configured_audio_device_index each run a fresh discovery, and the latter writes the chosen
 * record back into the channel's configuration and saves it.
 */
#include "audio/audio_devices.h"

#include "base/config_store.h"
#include "base/logging.h"
#include "audio/pulse_device_list.h"

namespace vemo {
namespace {

constexpr const char* kPulseDevice = "pulse";
// The renamed "pulse" entry keeps its id and gets a null device key, standing for the PulseAudio
// default.
constexpr const char* kPulseDefault = "pulse - default";

// Renames the "pulse" entries and appends one entry per PulseAudio device,
// each carrying the index of the "pulse" device.
void add_pulse_entries(Json& list, const char* key, PulseDeviceList* pulse, bool sources) {
  // Each "pulse" entry gets its own full copy of the PulseAudio entries, e.g. two pulse ids and
  // three sinks append six records.
  std::vector<int> pulse_ids;
  for (auto& entry : list) {
    if (entry["name"] == kPulseDevice) {
      entry["name"] = kPulseDefault;
      entry[key] = nullptr;
      pulse_ids.push_back(entry["id"].get<int>());
    }
  }
  // PulseAudio is only queried when a "pulse" device exists, so systems without one never need the
  // list.
  if (pulse_ids.empty()) return;
  if (!pulse) throw AudioError("PulseAudio device list is not available");
  // Appended entries share the pulse device's id; only the name stored under key tells them apart.
  auto entries = sources ? get_pulse_sources(*pulse) : get_pulse_sinks(*pulse);
  for (int id : pulse_ids) {
    for (const auto& e : entries) {
      list.push_back({{"id", id}, {"name", "pulse - " + e.name}, {key, e.name}});
    }
  }
}

}  // namespace

std::optional<std::string> default_host_api_filter() {
#ifdef _WIN32
  return "MME";
#else
  return std::nullopt;
#endif
}

AudioDevices::AudioDevices(AudioSystem& audio, ConfigStore& config,
                           std::optional<std::string> host_api_filter)
    : audio_(audio), config_(config), host_api_filter_(std::move(host_api_filter)) {}

AudioDevices::Lists AudioDevices::setup_audio_devices() {
  // Held until return, so two discoveries never interleave their device queries or publications.
  std::lock_guard discovery(audio_.published_lists().discovery_mutex());
  std::optional<int> host_api;
  bool filtered = false;
  if (host_api_filter_) {
    auto apis = audio_.host_apis();
    for (int i = 0; i < static_cast<int>(apis.size()); ++i) {
      // When no API has that name, filtered stays false and every device is listed instead of
      // none.
      if (apis[i].name == *host_api_filter_) host_api = i;  // the last one of that name
    }
    filtered = host_api.has_value();
  }
  Lists lists;
  auto devices = audio_.devices();
  // The id is the position in devices(), the audio library's index; a device with both directions
  // appears in both lists.
  for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
    const auto& d = devices[i];
    if (filtered && d.host_api != *host_api) continue;
    if (d.max_input_channels > 0) lists.inputs.push_back({{"id", i}, {"name", d.name}});
    if (d.max_output_channels > 0) lists.outputs.push_back({{"id", i}, {"name", d.name}});
  }
  PulseDeviceList* pulse = audio_.pulse_devices();
  add_pulse_entries(lists.inputs, "pulse_source_name", pulse, true);
  add_pulse_entries(lists.outputs, "pulse_sink_name", pulse, false);
  // Reached only after both pulse expansions succeed, so a throw earlier leaves the previously
  // published lists in place.
  audio_.published_lists().publish(lists.inputs, lists.outputs);
  return lists;
}

Json AudioDevices::get_audio_devices() {
  Lists lists = setup_audio_devices();
  LOG_INFO("{}", lists.inputs.dump());
  return Json::array({std::move(lists.inputs), std::move(lists.outputs)});
}

std::optional<int> AudioDevices::get_configured_audio_device_index(const std::string& channel_id,
                                                                   const std::string& type) {
  LOG_INFO("get_configured_audio_device_index {} {}", channel_id, type);
  Lists lists = setup_audio_devices();
  LOG_INFO("input_devices {}", lists.inputs.dump());
  LOG_INFO("output_devices {}", lists.outputs.dump());
  std::string key;
  const Json* candidates = nullptr;
  if (type == "input") {
    key = "input_device";
    candidates = &lists.inputs;
  } else if (type == "output") {
    key = "output_device";
    candidates = &lists.outputs;
  } else {
    return std::nullopt;
  }
  Json configured = config_.channel_value(channel_id, key);
  // A stored value that is not an object with a name is a configuration error, not "no device".
  if (!configured.is_object() || !configured.contains("name")) {
    throw ConfigError("channel " + channel_id + ": " + key + " has no name");
  }
  const Json& name = configured["name"];
  const Json* chosen = nullptr;
  const Json* last = nullptr;
  // Matches by exact name; the last match is the fallback and the stored id only chooses among
  // equal names. For example, two devices named USB with ids 3 and 7 resolve to 3 when id 3 is
  // stored, and to 7 with no stored id.
  for (const auto& c : *candidates) {
    if (c["name"] != name) continue;
    last = &c;
    if (!chosen && configured.contains("id") && c["id"] == configured["id"]) chosen = &c;
  }
  if (!last) {
    LOG_INFO("RETURNING NONE");
    return std::nullopt;
  }
  if (!chosen) chosen = last;
  // Copied so the record outlives lists and is written whole, including any pulse key.
  Json record = *chosen;
  config_.write([&](Json& doc) {
    auto channels = doc.find("channels");
    // If the channel is absent from the document nothing is written, yet save still runs and the
    // index is still returned.
    if (channels == doc.end() || !channels->contains(channel_id)) return;
    (*channels)[channel_id][key] = record;
  });
  config_.save();
  int index = record["id"].get<int>();
  LOG_INFO("RETURNING {} index {}", type, index);
  return index;
}

void AudioDevices::startup_probe() {
  try {
    // Cleared first, so a failed probe leaves empty lists rather than stale ones.
    audio_.published_lists().publish(Json::array(), Json::array());
    get_audio_devices();
    LOG_INFO("input audio devices: {}", input_devices().dump());
    LOG_INFO("output audio devices: {}", output_devices().dump());
  } catch (...) {
    LOG_EXCEPTION("Got exception on main handler");
  }
}

}  // namespace vemo
