// The process's audio system, started when something first needs it: a
// sound-card channel, or the page asking for the device lists. A program
// that only carries UDP feeds never loads the sound libraries (and their
// plug-ins), so it starts faster and quieter.
#pragma once

#include <memory>

#include "audio/audio_system.h"

namespace vemo {

class ConfigStore;

// On first use: builds the PortAudioSystem that serves the whole process
// (PortAudio stays initialised until exit) and runs AudioDevices::startup_probe
// with it. A failure is logged as "Got exception on main handler"; every use
// then fails with AudioError, as with no sound cards.
std::unique_ptr<AudioSystem> make_audio_system_on_demand(ConfigStore& config);

}  // namespace vemo
