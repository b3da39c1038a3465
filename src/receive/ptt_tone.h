// The keying tone: 60 ms of 1 kHz at half scale on the second channel of a
// 16 kHz two-channel 16-bit stream, for interfaces that key the radio on it.
#pragma once

#include <cstdint>
#include <vector>

namespace vemo {

// 2n interleaved values, n = rate × duration_ms / 1000: 0 at even positions,
// tone sample k = trunc(0.5 × sin(2π·1000·k·d/n) × 32767) at 2k + 1, d the
// duration in seconds.
std::vector<std::int16_t> generate_sine_wave_1khz_60ms(int rate = 16000, int duration_ms = 60);

}  // namespace vemo
