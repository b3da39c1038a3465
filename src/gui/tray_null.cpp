// Builds without tray support have no tray: run mode falls back to headless.
#include "gui/tray.h"

namespace vemo::gui {

std::unique_ptr<Tray> make_tray(const ICOImage&, TrayOptions) { return nullptr; }

}  // namespace vemo::gui
