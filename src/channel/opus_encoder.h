// An Opus encoder (mono, OPUS_APPLICATION_AUDIO) owned by one channel. Not
// thread-safe: the channel serializes its use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct OpusEncoder;

namespace vemo {

class OpusEncoder {
 public:
  // `complexity` 0-10 sets OPUS_SET_COMPLEXITY; none keeps the library's
  // default. Throws std::runtime_error when libopus refuses the rate or the
  // complexity.
  explicit OpusEncoder(int sample_rate, std::optional<int> complexity = std::nullopt);
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  int sample_rate() const { return sample_rate_; }
  // Encodes one frame of chunk.size() samples into a buffer the encoder
  // reuses: the view is valid until the next call. Throws std::runtime_error
  // for a length that is no valid Opus frame (2.5, 5, 10, 20, 40 or 60 ms).
  std::span<const std::uint8_t> encode(std::span<const std::int16_t> chunk);
  // Back to the state of a fresh encoder (OPUS_RESET_STATE).
  void reset();

 private:
  ::OpusEncoder* enc_ = nullptr;
  int sample_rate_;
  // 4000 bytes is the size libopus recommends for one packet.
  std::vector<std::uint8_t> out_ = std::vector<std::uint8_t>(4000);
};

}  // namespace vemo
