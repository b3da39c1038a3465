// Lets one log line through per interval and counts the ones held back, so
// that a flood of bad datagrams costs a line a second, not one per datagram.
// Not thread-safe: each port uses its own on its executor.
#pragma once

#include <cstdint>

namespace vemo {

class LogRateLimiter {
 public:
  explicit LogRateLimiter(double interval_seconds = 1.0) : interval_(interval_seconds) {}

  // True when a line may be written at `now` (clock seconds); `held_back` is
  // then the number of lines held back since the last one let through.
  bool allow(double now, std::uint64_t& held_back) {
    if (written_once_ && now - last_written_ < interval_) {
      ++held_back_;
      return false;
    }
    written_once_ = true;
    last_written_ = now;
    held_back = held_back_;
    held_back_ = 0;
    return true;
  }

 private:
  const double interval_;
  bool written_once_ = false;
  double last_written_ = 0;
  std::uint64_t held_back_ = 0;
};

}  // namespace vemo
