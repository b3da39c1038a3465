// Measuring a chunk: its peak, the peak in dB relative to full scale, and the
// UI level (0 to 100) that VOX thresholds and the page's meters use.
#pragma once

#include <cstdint>
#include <span>

namespace vemo {

// Largest sample magnitude, 0 to 32768 (a sample of -32768 counts 32768).
int peak_of(std::span<const std::int16_t> chunk);
// 20·log10(max(peak / 32768, 1e-10)): 0 dB at full scale, -200 dB for silence.
double linear_to_db(double audio_level);
// Maps min_db..0 dB linearly onto 0..100, clamped; not rounded.
double db_to_ui_level(double db_level, double min_db = -60.0);
// peak_of, then linear_to_db, then db_to_ui_level.
double ui_level_of(std::span<const std::int16_t> chunk);

}  // namespace vemo
