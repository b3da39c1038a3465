// The program's last step after start-up: tray mode (icon on the main thread,
// GUI server on the thread the tray starts) or headless mode (GUI server or
// idle loop on the main thread). Either runs until close_program or a console
// interrupt (taken by the caller's InterruptWatcher) ends the process. Call on
// the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace vemo {
class PageLink;
}  // namespace vemo

namespace vemo::gui {

class Operations;

struct RunOptions {
  bool headless = false;
  bool config_gui = true;  // false with --nogui
  std::string gui_interface = "127.0.0.1";
  int gui_port = 8080;
  std::filesystem::path web_dir;
  std::string config_file = "config.json";  // named when the GUI port is taken
  std::string session_token;  // the page's secret, in the address the tray opens
};

// Returns only when the run mode cannot start (an icon file that cannot be
// read, a GUI address that cannot be bound): the failure is logged and the
// exit status returned. Otherwise the process ends inside.
int run_mode(const RunOptions& options, PageLink& page, Operations& operations);

}  // namespace vemo::gui
