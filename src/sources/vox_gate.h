// The voice-operated switch's decisions on UI levels (0-100): which chunk opens
// a transmission, which counts as quiet inside one, and how many quiet counts
// end it. Pure functions; the transmit loop applies them.
#pragma once

#include <cmath>

namespace vemo {

struct VoxGate {
  // Chunks per second of quiet time: 1000 / 60 as a double.
  static constexpr double kChunksPerSecond = 16.666666666666668;

  // A chunk opens a transmission when it is louder than the threshold; a
  // threshold of 0 opens on everything.
  static bool opens(double level, double threshold) {
    return threshold == 0 || level > threshold;
  }
  // Inside a transmission a chunk below the threshold counts as quiet; one at
  // the threshold holds the transmission open.
  static bool quiet(double level, double threshold) { return threshold != 0 && level < threshold; }
  // The transmission ends once the quiet count is no longer below this.
  static double hang_limit(double vox_silence_time) {
    return vox_silence_time * kChunksPerSecond;
  }
  static bool hang_over(int quiet_count, double vox_silence_time) {
    return !(quiet_count < hang_limit(vox_silence_time));
  }
  // Consecutive quiet counts that end a transmission.
  static int hang_chunks(double vox_silence_time) {
    double limit = hang_limit(vox_silence_time);
    return limit <= 0 ? 0 : static_cast<int>(std::ceil(limit));
  }
};

}  // namespace vemo
