/*
 * Builds CM108 GPIO output reports, writes them through a Hid, and parses radio_data_connection
 * into GpioSettings. read_gpio_settings checks vid, pid and ptt_pin in that order through read_int
 * and returns the first error text. set_gpio_pin prints write failures instead of throwing them.
 */
#include "receive/gpio_keying.h"

#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "receive/hid.h"

namespace vemo {
namespace {

// An integer in [lo, hi] from a JSON number or a text such as "3468" or "0x0d8c".
std::variant<long, std::string> read_int(const Json& conn, const char* key, long lo, long hi) {
  auto it = conn.find(key);
  if (it == conn.end() || it->is_null()) return fmt::format("'{}' is missing", key);
  long value = 0;
  // A float such as 3.0 is not an integer here and falls through to the "not a number" error.
  if (it->is_number_integer()) {
    value = static_cast<long>(it->get<std::int64_t>());
  } else if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      // Base 0 takes decimal, 0x hex and also leading-zero octal ("010" is 8). Empty text and
      // out-of-range values throw, which is caught here and turned into used = 0.
      value = std::stol(text, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    // Rejects partial parses: "12ab" stops after 2 of 4 characters.
    if (used == 0 || used != text.size()) return fmt::format("'{}' is not a number: {}", key, it->dump());
  } else {
    return fmt::format("'{}' is not a number: {}", key, it->dump());
  }
  if (value < lo || value > hi) return fmt::format("'{}' {} is outside {}-{}", key, value, lo, hi);
  return value;
}

}  // namespace

std::array<std::uint8_t, 5> cm108_gpio_report(int pin_number, int state) {
  if (pin_number < 1 || pin_number > 8) {
    throw std::invalid_argument(fmt::format("GPIO number {} must be in the range 1-8.", pin_number));
  }
  if (state != 0 && state != 1) {
    throw std::invalid_argument(fmt::format("GPIO state {} must be 0 or 1.", state));
  }
  // For pin 3 and state 1, mask and data are both 0x04. State 0 gives data 0 with the same mask,
  // so only pin 3 changes.
  const auto mask = static_cast<std::uint8_t>(1u << (pin_number - 1));
  const auto data = static_cast<std::uint8_t>(static_cast<unsigned>(state) << (pin_number - 1));
  return {0, 0, data, mask, 0};
}

void set_gpio_pin(Hid* hid, std::uint16_t vid, std::uint16_t pid, int pin_number, int state) {
  auto report = cm108_gpio_report(pin_number, state);
  std::optional<std::string> error =
      hid ? hid->write_report(vid, pid, report) : std::optional<std::string>("HID is not initialised");
  if (error) {
    std::fputs(fmt::format("Failed to set GPIO pin: {}\n", *error).c_str(), stdout);
    std::fflush(stdout);
  }
}

std::variant<GpioSettings, std::string> read_gpio_settings(const Json& channel_record) {
  if (!channel_record.is_object()) return std::string("the channel record is not an object");
  auto conn = channel_record.find("radio_data_connection");
  if (conn == channel_record.end() || !conn->is_object()) {
    return std::string("'radio_data_connection' is missing");
  }
  GpioSettings s;
  auto vid = read_int(*conn, "vid", 0, 0xFFFF);
  if (auto* e = std::get_if<std::string>(&vid)) return *e;
  auto pid = read_int(*conn, "pid", 0, 0xFFFF);
  if (auto* e = std::get_if<std::string>(&pid)) return *e;
  auto pin = read_int(*conn, "ptt_pin", 1, 8);
  if (auto* e = std::get_if<std::string>(&pin)) return *e;
  // The ranges read_int checked make these narrowing casts lossless.
  s.vid = static_cast<std::uint16_t>(std::get<long>(vid));
  s.pid = static_cast<std::uint16_t>(std::get<long>(pid));
  s.ptt_pin = static_cast<int>(std::get<long>(pin));
  return s;
}

}  // namespace vemo
