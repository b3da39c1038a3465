// An Opus decoder at 16 kHz mono, owned by one sender's player. Not
// thread-safe: its owner serializes use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct OpusDecoder;

namespace vemo {

class OpusDecoder {
 public:
  static constexpr int kRate = 16000;
  // Room for one 60 ms packet at 16 kHz.
  static constexpr int kMaxSamples = 960;

  // Throws std::runtime_error when libopus cannot build the decoder.
  OpusDecoder();
  ~OpusDecoder();
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  // Decodes one packet into at most kMaxSamples samples; a packet shorter than
  // 60 ms gives fewer. An empty packet asks for loss concealment of one 60 ms
  // frame. Throws std::runtime_error for a packet that does not decode.
  std::vector<std::int16_t> decode(std::span<const std::uint8_t> packet);

 private:
  ::OpusDecoder* dec_ = nullptr;
};

}  // namespace vemo
