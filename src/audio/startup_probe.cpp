/*
 * Defers building the PortAudio-backed audio system until the first call that needs it. Every
 * AudioSystem method forwards through system(). On its first call, system() builds the inner
 * system under a once flag, with standard error sent to the debug log, and runs the startup device
 * probe; later calls reuse the result. If construction threw, inner_ stays null and each call
 * raises AudioError.
 */
#include "audio/startup_probe.h"

#include <mutex>

#include "audio/audio_devices.h"
#include "audio/portaudio_system.h"
#include "audio/startup_probe_quiet.h"
#include "base/logging.h"

namespace vemo {
namespace {

class OnDemandAudioSystem final : public AudioSystem {
 public:
  explicit OnDemandAudioSystem(ConfigStore& config) : config_(config) {}

  std::vector<HostApiFacts> host_apis() override { return system().host_apis(); }
  std::vector<DeviceFacts> devices() override { return system().devices(); }
  std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate,
                                          int frames_per_buffer) override {
    return system().open_input(device, rate, frames_per_buffer);
  }
  std::unique_ptr<OutputStream> open_output(std::optional<int> device, int rate,
                                            int frames_per_buffer, int channels) override {
    return system().open_output(device, rate, frames_per_buffer, channels);
  }
  PulseDeviceList* pulse_devices() override { return system().pulse_devices(); }
  PublishedDeviceLists& published_lists() override { return system().published_lists(); }

 private:
  AudioSystem& system() {
    // Concurrent first callers block until one of them has finished building and probing.
    // Returning normally from the catch still marks the flag done, so a failed start is never
    // retried.
    std::call_once(started_, [this] {
      StderrToDebugLog quiet;
      try {
        inner_ = std::make_unique<PortAudioSystem>();
      } catch (...) {
        LOG_EXCEPTION("Got exception on main handler");
        return;
      }
      // The probe runs while standard error is still captured and before any caller receives the
      // system.
      AudioDevices(*inner_, config_).startup_probe();
    });
    if (!inner_) throw AudioError("the audio system could not be started");
    return *inner_;
  }

  ConfigStore& config_;
  std::once_flag started_;
  std::unique_ptr<AudioSystem> inner_;  // written once, inside started_
};

}  // namespace

std::unique_ptr<AudioSystem> make_audio_system_on_demand(ConfigStore& config) {
  return std::make_unique<OnDemandAudioSystem>(config);
}

}  // namespace vemo
