// What the benchmarks share: a speech-like test chunk and CPU-time clocks.
#pragma once

#include <time.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vemo::bench {

// 60 ms at `rate` of two tones (220 Hz and 1330 Hz) loud enough for VOX.
inline std::vector<std::int16_t> speechlike(int rate) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(rate) * 60 / 1000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = static_cast<double>(i) / rate;
    out[i] = static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 220 * t) +
                                       3000 * std::sin(2 * std::numbers::pi * 1330 * t));
  }
  return out;
}

// Seconds of CPU time on `clock` (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID,
// or a thread's clock from pthread_getcpuclockid).
inline double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace vemo::bench
