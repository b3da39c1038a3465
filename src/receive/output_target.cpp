/*
 * Turns an output_device record into an OutputTarget and opens streams on it. OutputDeviceResolver
 * rereads the record on each call and reuses its cached target while the record is unchanged.
 * Otherwise it resolves the index through AudioDevices and rereads the record that the resolution
 * may have rewritten.
 */
#include "receive/output_target.h"

#include "base/config_store.h"
#include "base/logging.h"
#include "audio/audio_devices.h"
#include "audio/pulse_env.h"

namespace vemo {

OutputTarget output_target_for(const Json& record, std::optional<int> index) {
  OutputTarget t;
  t.index = index;
  // Only names starting with "pulse" get a sink; any other record leaves pulse_sink empty, and
  // PULSE_SINK is then left alone.
  if (record.is_object() && record.contains("name") && record["name"].is_string() &&
      record["name"].get_ref<const std::string&>().starts_with("pulse")) {
    auto sink = record.find("pulse_sink_name");
    t.pulse_sink = (sink != record.end() && sink->is_string()) ? sink->get<std::string>() : "default";
  }
  return t;
}

std::unique_ptr<OutputStream> open_output_on(AudioSystem& audio, const OutputTarget& target,
                                             int channels) {
  if (!target.pulse_sink) return audio.open_output(target.index, 16000, 960, channels);
  // Logged before the lock: nothing else is done while holding it.
  LOG_INFO("PULSE_SINK {}", *target.pulse_sink);
  LockedScopedEnv env("PULSE_SINK", *target.pulse_sink);
  return audio.open_output(target.index, 16000, 960, channels);
}

OutputTarget OutputDeviceResolver::target() {
  Json record = config_.channel_value(channel_id_, "output_device");
  // The comparison is against the record as reread after the last resolution, so the resolver's
  // own write-back does not cause another resolution.
  if (resolved_ && record == resolved_record_) return *resolved_;
  if (!record.is_object() || !record.contains("name")) {
    throw ConfigError("channel " + channel_id_ + ": output_device has no name");
  }
  std::optional<int> index =
      AudioDevices(audio_, config_).get_configured_audio_device_index(channel_id_, "output");
  // After a write-back the record holds the index found now.
  resolved_record_ = config_.channel_value(channel_id_, "output_device");
  resolved_ = output_target_for(resolved_record_, index);
  return *resolved_;
}

}  // namespace vemo
