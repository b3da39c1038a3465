// Where a channel's received audio plays: its output_device record resolved
// to a device index, and the PulseAudio sink selected through PULSE_SINK.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "audio/audio_system.h"

namespace vemo {

class ConfigStore;

struct OutputTarget {
  std::optional<int> index;                // the default output device when empty
  std::optional<std::string> pulse_sink;   // PULSE_SINK for the open; none: left alone
};

// A device record ("pulse..." names select a sink: its pulse_sink_name, or
// "default" when that is absent or null) opened on `index`.
OutputTarget output_target_for(const Json& record, std::optional<int> index);

// Opens a 16 kHz stream of 960-frame buffers on the target. With a sink,
// PULSE_SINK is set (logged at INFO "PULSE_SINK {value}") under the
// process-wide environment lock for the open only and restored on every path,
// failures included. Throws AudioError.
std::unique_ptr<OutputStream> open_output_on(AudioSystem& audio, const OutputTarget& target,
                                             int channels = 1);

// The channel's output_device, read live from the configuration and resolved
// by name the way inputs are: the name decides, the stored id only breaks ties
// between equal names, and the chosen record is written back. A resolution
// runs again only when the record changes. Not thread-safe (one owner thread).
class OutputDeviceResolver {
 public:
  OutputDeviceResolver(std::string channel_id, ConfigStore& config, AudioSystem& audio)
      : channel_id_(std::move(channel_id)), config_(config), audio_(audio) {}

  // Throws when the record is missing or has no name, or the discovery fails;
  // the next call then tries again.
  OutputTarget target();

 private:
  std::string channel_id_;
  ConfigStore& config_;
  AudioSystem& audio_;
  Json resolved_record_;  // the record as it was after the last resolution
  std::optional<OutputTarget> resolved_;
};

}  // namespace vemo
