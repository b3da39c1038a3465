/*
 * Polls a condition every 5 ms until a steady-clock deadline passes.
 */
#include "support/wait.h"

#include <thread>

namespace vemo::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Rechecks after the deadline so a late success still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vemo::test
