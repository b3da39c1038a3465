// CM108 GPIO keying: the 5-byte output report that sets one pin, and the
// channel's GPIO settings (radio_data_connection: vid, pid, ptt_pin).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "base/json.h"

namespace vemo {

class Hid;

// Report number 0, 0, iodata (state at the pin's bit), iomask (the pin's bit), 0.
// Throws std::invalid_argument "GPIO number {pin} must be in the range 1-8."
// or "GPIO state {state} must be 0 or 1.".
std::array<std::uint8_t, 5> cm108_gpio_report(int pin_number, int state);

// Writes the report through `hid` (null: HID not initialised). A failure to
// open or write is printed to standard output as "Failed to set GPIO pin:
// {error}" and goes no further; a bad pin or state throws as above.
void set_gpio_pin(Hid* hid, std::uint16_t vid, std::uint16_t pid, int pin_number, int state);

struct GpioSettings {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  int ptt_pin = 1;
};

// Reads radio_data_connection from a channel record. vid and pid are integers
// 0-65535 or text holding one (decimal, or hex with 0x); ptt_pin an integer
// 1-8. Returns the settings or a one-line reason why there are none.
std::variant<GpioSettings, std::string> read_gpio_settings(const Json& channel_record);

}  // namespace vemo
