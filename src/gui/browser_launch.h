// Opening the GUI in a browser from the tray menu. The platform facilities sit
// behind BrowserPlatform so that the choice of browser can be tested; the URL
// is always passed as a program argument, never through a shell. Called on
// the tray's thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace vemo::gui {

struct BrowserPlatform {
  bool windows = false;
  std::function<std::string()> kernel_release;  // uname's release
  // Starts a program found on the search path without waiting; false when it
  // cannot be found or started.
  std::function<bool(const std::string& program, const std::vector<std::string>& args)> spawn;
  std::function<void(const std::string& url)> open_default;  // the default browser
  std::ostream* out = nullptr;                               // standard output
};

// This system's facilities.
BrowserPlatform system_browser_platform();

// "http://localhost:<port>", followed by "/?token=<token>" when a session
// token is given.
std::string gui_url(int gui_port, const std::string& session_token = "");

// The tray menu's action: opens `url` in a browser.
void open_action(const std::string& url, const BrowserPlatform& platform);

}  // namespace vemo::gui
