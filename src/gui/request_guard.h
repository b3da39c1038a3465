// Checks that keep other web sites away from the local GUI: the Host header
// must name this machine (no DNS rebinding) and the bridge WebSocket is only
// accepted from the page's own origin. Pure functions; any thread.
#pragma once

#include <string_view>

namespace vemo::gui {

// True when `host` (a Host header, port optional) is an IP literal (v4, or v6
// in brackets), "localhost" or the configured interface's name.
bool host_allowed(std::string_view host, std::string_view gui_interface);

// True when `origin` is exactly the origin the page was served from,
// "http://" followed by the Host header (host names compared without case).
bool origin_allowed(std::string_view origin, std::string_view host);

}  // namespace vemo::gui
