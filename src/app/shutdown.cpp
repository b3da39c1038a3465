/*
 * Runs the shutdown sequence once. Channels are cleaned up first, then the UDP listeners close and
 * the event loop stops. After the settle time the tray stops and the process exits.
 */
#include "app/shutdown.h"

#include <thread>

#include "app/channel_registry.h"
#include "base/event_loop.h"
#include "base/logging.h"
#include "gui/operations.h"
#include "sources/udp_socket_manager.h"

namespace vemo {

void Shutdown::run(const std::string& reason, const Steps& steps) {
  // A second caller never returns from here.
  if (started_.exchange(true)) {
    // The first request ends the process; this one only waits for it.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  LOG_INFO("{}", reason);
  registry_.cleanup_all();
  if (udp_) {
    try {
      udp_->shutdown();
    } catch (const std::exception& e) {
      LOG_ERROR("Error shutting down UDP listeners: {}", e.what());
    }
  }
  if (loop_) loop_->stop();
  std::this_thread::sleep_for(steps.settle_time);
  if (steps.stop_tray) steps.stop_tray();
  // With an injected exit that returns, run returns as well.
  if (steps.exit) {
    steps.exit(0);
    return;
  }
  gui::exit_now(0);
}

}  // namespace vemo
