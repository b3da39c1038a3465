// An Opus encoder (mono, OPUS_APPLICATION_AUDIO) owned by one channel. Not
// thread-safe: the channel serializes its use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct OpusEncoder;

namespace vemo {

class OpusEncoder {
 public:
  // Throws std::runtime_error when libopus refuses the rate.
  explicit OpusEncoder(int sample_rate);
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  int sample_rate() const { return sample_rate_; }
  // Encodes one frame of chunk.size() samples. Throws std::runtime_error for
  // a length that is no valid Opus frame (2.5, 5, 10, 20, 40 or 60 ms).
  std::vector<std::uint8_t> encode(std::span<const std::int16_t> chunk);
  // Back to the state of a fresh encoder (OPUS_RESET_STATE).
  void reset();

 private:
  ::OpusEncoder* enc_ = nullptr;
  int sample_rate_;
};

}  // namespace vemo
