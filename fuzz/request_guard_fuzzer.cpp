// The Host and Origin headers of a request to the page, and the configured
// interface, as three lines of one input.
#include <cstdint>
#include <string_view>

#include "gui/request_guard.h"

namespace {

std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view host = next_line(text);
  const std::string_view origin = next_line(text);
  const std::string_view iface = text;
  (void)vemo::gui::host_allowed(host, iface);
  (void)vemo::gui::host_allowed(host, "127.0.0.1");
  (void)vemo::gui::origin_allowed(origin, host);
  return 0;
}
