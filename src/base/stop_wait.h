// Waiting that a thread's stop request cuts short, for the threads that pace
// themselves or pause between attempts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vemo {

// Waits for `d` or until a stop is requested; true when a stop was requested.
template <class Rep, class Period>
bool wait_for_stop(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

}  // namespace vemo
