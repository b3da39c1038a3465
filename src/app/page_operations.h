// The operations the page calls by name (configuration, channels, PTT,
// devices, version, heartbeat, log, close), registered into the GUI's table.
// get_config hands the page the API key masked; update_config keeps the
// stored key when the document leaves it out or carries the mask.
#pragma once

#include <functional>
#include <string>

#include "app/shutdown.h"

namespace vemo {

struct AppContext;
class AudioSystem;
class ChannelRegistry;
class RecentLog;

namespace gui {
class Operations;
}

// What get_config shows in place of a stored API key.
inline constexpr const char* kMaskedApiKey = "********";

struct PageOperationDeps {
  AppContext& ctx;
  ChannelRegistry& registry;
  AudioSystem* audio = nullptr;  // null: get_audio_devices fails back to the page
  Shutdown* shutdown = nullptr;  // null: close_program is not offered
  // Passed to the shutdown sequence (tests keep the process alive).
  std::function<void(int status)> exit = nullptr;
  std::chrono::milliseconds settle_time{500};
  RecentLog* recent_log = nullptr;  // null: get_recent_log answers an empty list
  std::string environment{};        // shown read-only on the page
};

void register_page_operations(gui::Operations& operations, PageOperationDeps deps);

}  // namespace vemo
