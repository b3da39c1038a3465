/*
 * Wraps a libopus decoder at kRate mono. decode fills a kMaxSamples buffer and shrinks it to the
 * sample count opus_decode returns.
 */
#include "receive/opus_decoder.h"

#include <opus.h>

#include <stdexcept>
#include <string>

namespace vemo {

OpusDecoder::OpusDecoder() {
  int err = OPUS_OK;
  dec_ = opus_decoder_create(kRate, 1, &err);
  if (err != OPUS_OK || !dec_) {
    throw std::runtime_error(std::string("opus_decoder_create: ") + opus_strerror(err));
  }
}

OpusDecoder::~OpusDecoder() { opus_decoder_destroy(dec_); }

std::vector<std::int16_t> OpusDecoder::decode(std::span<const std::uint8_t> packet) {
  std::vector<std::int16_t> out(kMaxSamples);
  // Null data tells opus_decode the packet was lost, so it produces concealment.
  const unsigned char* data = packet.empty() ? nullptr : packet.data();
  int n = opus_decode(dec_, data, static_cast<opus_int32>(packet.size()), out.data(), kMaxSamples, 0);
  if (n < 0) throw std::runtime_error(std::string("opus_decode: ") + opus_strerror(n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace vemo
