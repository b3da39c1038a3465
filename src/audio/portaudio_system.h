// The real AudioSystem on PortAudio. PortAudio is initialised once per process,
// by the first PortAudioSystem, and never terminated: every later instance
// shares that initialisation and the device list it built.
//
// Threads: any. Opening and closing streams take pulse_env_mutex() (PortAudio
// keeps a global list of open streams, and its PulseAudio route reads the
// environment while opening).
#pragma once

#include <memory>

#include "audio/audio_system.h"

namespace vemo {

class PortAudioSystem final : public AudioSystem {
 public:
  // Initialises PortAudio for the process on first use. Throws AudioError.
  PortAudioSystem();
  ~PortAudioSystem() override;

  std::vector<HostApiFacts> host_apis() override;
  std::vector<DeviceFacts> devices() override;
  std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate,
                                          int frames_per_buffer) override;
  std::unique_ptr<OutputStream> open_output(std::optional<int> device, int rate,
                                            int frames_per_buffer, int channels = 1) override;
  PulseDeviceList* pulse_devices() override { return pulse_.get(); }

 private:
  std::unique_ptr<PulseDeviceList> pulse_;
};

}  // namespace vemo
