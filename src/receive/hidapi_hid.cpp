/*
 * Implements the Hid seam with hidapi when VEMO_HAVE_HIDAPI is defined; otherwise make_hidapi_hid
 * throws. Each write opens the first device matching vid and pid, writes one report and closes the
 * device.
 */
#include <stdexcept>

#include "receive/hid.h"

#ifdef VEMO_HAVE_HIDAPI
#include <hidapi.h>

#include <cwchar>
#endif

namespace vemo {

#ifdef VEMO_HAVE_HIDAPI
namespace {

std::string narrow(const wchar_t* text) {
  if (!text) return "unknown HID error";
  std::string out;
  // Non-ASCII wide characters become '?', so hidapi's wide error text fits a std::string without a
  // locale conversion.
  for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

class HidapiHid final : public Hid {
 public:
  HidapiHid() {
    if (hid_init() != 0) throw std::runtime_error("hid_init failed");
  }
  ~HidapiHid() override { hid_exit(); }

  std::optional<std::string> write_report(std::uint16_t vid, std::uint16_t pid,
                                          std::span<const std::uint8_t> report) override {
    hid_device* dev = hid_open(vid, pid, nullptr);
    if (!dev) return "unable to open device";
    std::optional<std::string> error;
    if (hid_write(dev, report.data(), report.size()) == -1) error = narrow(hid_error(dev));
    hid_close(dev);
    return error;
  }
};

}  // namespace

std::unique_ptr<Hid> make_hidapi_hid() { return std::make_unique<HidapiHid>(); }

#else

std::unique_ptr<Hid> make_hidapi_hid() {
  throw std::runtime_error("this build has no HID support");
}

#endif

}  // namespace vemo
