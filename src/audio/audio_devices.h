// Device discovery and selection: the device lists offered to the page, and the
// resolution of a channel's configured device to a device index.
//
// Threads: the GUI thread (get_audio_devices), the thread that builds channels
// (get_configured_audio_device_index) and main (startup_probe). Discoveries of
// one AudioSystem are serialized by its discovery mutex and publish both lists
// at once. Cheap to build: all state lives in the AudioSystem and ConfigStore.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "audio/audio_system.h"

namespace vemo {

class ConfigStore;

// Name of the host API whose devices alone are listed; none means all.
std::optional<std::string> default_host_api_filter();

class AudioDevices {
 public:
  struct Lists {
    Json inputs = Json::array();   // device records in discovery order
    Json outputs = Json::array();
  };

  AudioDevices(AudioSystem& audio, ConfigStore& config,
               std::optional<std::string> host_api_filter = default_host_api_filter());

  // One discovery; publishes and returns both lists. Throws on an audio-library
  // failure or an unreachable PulseAudio server while a "pulse" device exists;
  // the published lists then stay as they were.
  Lists setup_audio_devices();

  // The page's operation: a discovery, the input list logged at INFO, and
  // [inputs, outputs].
  Json get_audio_devices();

  // Resolves channels[channel_id].input_device (type "input") or output_device
  // ("output") by exact name, the stored id only choosing between equal names;
  // writes the chosen record back and saves. Nothing when the name is not
  // listed (configuration untouched) or the type is neither. Throws when the
  // record has no name or the save fails.
  std::optional<int> get_configured_audio_device_index(const std::string& channel_id,
                                                       const std::string& type = "input");

  // Start-up: empty lists, then get_audio_devices() and the two lists logged.
  // Never throws; a failure is logged as "Got exception on main handler".
  void startup_probe();

  // The published lists.
  Json input_devices() const { return audio_.published_lists().get().first; }
  Json output_devices() const { return audio_.published_lists().get().second; }

 private:
  AudioSystem& audio_;
  ConfigStore& config_;
  std::optional<std::string> host_api_filter_;
};

}  // namespace vemo
