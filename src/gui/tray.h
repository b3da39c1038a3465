// The system-tray icon. run() owns the calling (main) thread with the tray's
// event loop and calls the start callback on a thread of its own once the
// loop runs; stop() may be called from any thread and ends the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/ico_image.h"

namespace vemo::gui {

inline constexpr const char* kTrayIconName = "mon";
inline constexpr const char* kTrayTitle = "Open VemoStream GUI ";
inline constexpr const char* kTrayMenuItem = "Open VemoStream GUI ";

struct TrayOptions {
  std::string name = kTrayIconName;
  std::string title = kTrayTitle;
  std::string menu_item = kTrayMenuItem;
  std::function<void()> open_action;  // the menu item's action, on the tray's thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Runs the event loop until stop(). `setup` runs on a thread the tray
  // starts; `show` (make the icon visible) may be called from it.
  virtual void run(std::function<void(Tray& tray)> setup) = 0;
  virtual void show() = 0;
  virtual void stop() = 0;
};

// The platform's tray, or null when none can be shown here (no tray support
// built in, or no display).
std::unique_ptr<Tray> make_tray(const ICOImage& image, TrayOptions options);

}  // namespace vemo::gui
