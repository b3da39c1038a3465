// One text message from a page over the bridge's WebSocket, handed to the
// bridge as its session would. A fresh bridge per input, never started: the
// message is parsed and checked, and a call is queued without running.
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/page_link.h"
#include "gui/bridge.h"
#include "gui/operations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vemo::gui::Operations operations;
  static vemo::PageLink page(true, vemo::SystemClock::instance());
  auto bridge = std::make_shared<vemo::gui::Bridge>(operations, page);
  bridge->on_text(nullptr, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
