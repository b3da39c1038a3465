// What the program hands the tray module when it loads it: the module's one
// entry, vemo_tray_create, builds the tray (or returns null when no tray can
// be shown here, for instance without a display).
#pragma once

#include <filesystem>
#include <functional>

#include "gui/tray.h"

namespace vemo::gui {

struct TrayModuleArgs {
  std::filesystem::path icon_file;  // the icon's bytes, as a file the indicator can read
  TrayOptions options;
  std::function<void(const char* error)> on_error;  // a failed open_action
};

inline constexpr const char* kTrayModuleFile = "libvemo_tray.so";
inline constexpr const char* kTrayModuleEntry = "vemo_tray_create";
using TrayModuleEntry = Tray* (*)(const TrayModuleArgs* args);

}  // namespace vemo::gui
