// Builds without PulseAudio (Windows): no PulseAudio device list.
#include "audio/pulse_device_list.h"

namespace vemo {

std::unique_ptr<PulseDeviceList> make_pulse_device_list() { return nullptr; }

}  // namespace vemo
