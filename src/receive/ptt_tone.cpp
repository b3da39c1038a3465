/*
 * Generates a 1 kHz sine at half of full scale in samples at odd indices, leaving even ones zero.
 * At 16000 Hz and 60 ms that is 960 tone samples in a vector of 1920.
 */
#include "receive/ptt_tone.h"

#include <cmath>
#include <numbers>

namespace vemo {

std::vector<std::int16_t> generate_sine_wave_1khz_60ms(int rate, int duration_ms) {
  const double duration = duration_ms / 1000.0;
  const auto n = static_cast<std::size_t>(rate * duration);
  std::vector<std::int16_t> out(2 * n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    double t = static_cast<double>(k) * duration / static_cast<double>(n);
    out[2 * k + 1] = static_cast<std::int16_t>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t) * 32767);
  }
  return out;
}

}  // namespace vemo
