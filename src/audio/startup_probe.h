// Start-up: the process's PortAudio system and the first device discovery.
// Called once on the main thread, before logging is set up.
#pragma once

#include <memory>

#include "audio/audio_system.h"

namespace vemo {

class ConfigStore;

// Builds the PortAudioSystem that serves the whole process (PortAudio stays
// initialised until exit) and runs AudioDevices::startup_probe with it. A
// failure is logged as "Got exception on main handler"; the result is then
// null and the program runs without sound cards.
std::unique_ptr<AudioSystem> make_audio_system_and_probe(ConfigStore& config);

}  // namespace vemo
