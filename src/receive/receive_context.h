// What a channel hands its receive path.
#pragma once

#include <functional>
#include <string>

namespace vemo {

class ConfigStore;
class PageLink;
class Clock;
class AudioSystem;
class Hid;

// The process-wide services of the receive path; the program makes them only
// with the receive switch.
struct ReceiveServices {
  AudioSystem* audio = nullptr;
  Hid* hid = nullptr;
};

struct ReceiveContext {
  std::string channel_id;
  ConfigStore& config;  // the channel's record is read live (output_device) or at build (keying)
  PageLink& page;
  const Clock& clock;
  AudioSystem* audio = nullptr;  // null: nothing can be played (every player build fails)
  Hid* hid = nullptr;            // null: HID not initialised; GPIO keying then only reports failures
  // The channel's throttled level report for "rx" (UI level 0-100); may be empty.
  std::function<void(double level)> report_rx_level;
  // Told when the page was sent an RX level of 0 directly (end of what was
  // heard), so the throttle shows the next level whatever it is; may be empty.
  std::function<void()> rx_level_cleared;
};

}  // namespace vemo
