#include "audio/startup_probe.h"

#include "base/logging.h"
#include "audio/audio_devices.h"
#include "audio/portaudio_system.h"

namespace vemo {

std::unique_ptr<AudioSystem> make_audio_system_and_probe(ConfigStore& config) {
  std::unique_ptr<AudioSystem> audio;
  try {
    audio = std::make_unique<PortAudioSystem>();
  } catch (...) {
    LOG_EXCEPTION("Got exception on main handler");
    return nullptr;
  }
  AudioDevices(*audio, config).startup_probe();
  return audio;
}

}  // namespace vemo
