/*
 * Wraps a mono libopus encoder. The constructor creates it at the given rate and optionally sets
 * its complexity. encode writes each frame into the reused member buffer and returns a view of the
 * bytes written. reset restores fresh encoder state. Every libopus failure becomes a
 * std::runtime_error carrying libopus's error text.
 */
#include "channel/opus_encoder.h"

#include <opus/opus.h>

#include <stdexcept>
#include <string>

namespace vemo {

OpusEncoder::OpusEncoder(int sample_rate, std::optional<int> complexity)
    : sample_rate_(sample_rate) {
  int err = 0;
  enc_ = opus_encoder_create(sample_rate, 1, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || !enc_) {
    throw std::runtime_error(std::string("opus_encoder_create failed: ") + opus_strerror(err));
  }
  if (complexity) {
    err = opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(*complexity));
    if (err != OPUS_OK) {
      // A throwing constructor never runs the destructor, so the encoder is freed here or it would
      // leak.
      opus_encoder_destroy(enc_);
      throw std::runtime_error("opus complexity " + std::to_string(*complexity) +
                               " refused: " + opus_strerror(err));
    }
  }
}

OpusEncoder::~OpusEncoder() {
  if (enc_) opus_encoder_destroy(enc_);
}

std::span<const std::uint8_t> OpusEncoder::encode(std::span<const std::int16_t> chunk) {
  // Mono, so chunk.size() is the frame length in samples; 320 samples at 16000 Hz make one 20 ms
  // frame.
  int n = opus_encode(enc_, chunk.data(), static_cast<int>(chunk.size()), out_.data(),
                      static_cast<opus_int32>(out_.size()));
  if (n < 0) {
    throw std::runtime_error("opus_encode failed for a frame of " + std::to_string(chunk.size()) +
                             " samples: " + opus_strerror(n));
  }
  // n is the packet's byte count; the view points into out_, which the next encode overwrites.
  return {out_.data(), static_cast<std::size_t>(n)};
}

void OpusEncoder::reset() {
  int err = opus_encoder_ctl(enc_, OPUS_RESET_STATE);
  if (err != OPUS_OK) {
    throw std::runtime_error(std::string("OPUS_RESET_STATE failed: ") + opus_strerror(err));
  }
}

}  // namespace vemo
