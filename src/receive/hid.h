// The HID seam of radio keying: one output report to the first device with a
// vendor and product id. HidapiHid is the real one; tests use a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vemo {

class Hid {
 public:
  virtual ~Hid() = default;
  // Opens the device, writes `report` as one output report and closes the
  // device again (also after a failed write). Returns the error text on
  // failure: "unable to open device" when no such device opens, the
  // library's text when the write fails. Any thread.
  virtual std::optional<std::string> write_report(std::uint16_t vid, std::uint16_t pid,
                                                  std::span<const std::uint8_t> report) = 0;
};

// hidapi, initialised for the life of the returned object (hid_init, hid_exit
// at its end). Build it only when the receive switch is on. Throws
// std::runtime_error when hidapi is missing from this build or cannot start.
std::unique_ptr<Hid> make_hidapi_hid();

}  // namespace vemo
