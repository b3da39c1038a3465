/*
 * Converts a chunk's peak to a 0–100 meter level through dB relative to full scale, mapping -60..0
 * dB by default.
 */
#include "audio/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vemo {

int peak_of(std::span<const std::int16_t> chunk) {
  int peak = 0;
  for (std::int16_t s : chunk) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

double linear_to_db(double audio_level) {
  // A peak of 16384 gives about -6 dB, which maps to about 90.
  return 20.0 * std::log10(std::max(audio_level / 32768.0, 1e-10));
}

double db_to_ui_level(double db_level, double min_db) {
  return std::max(0.0, std::min(100.0, (db_level - min_db) * (100.0 / -min_db)));
}

double ui_level_of(std::span<const std::int16_t> chunk) {
  return db_to_ui_level(linear_to_db(peak_of(chunk)));
}

}  // namespace vemo
