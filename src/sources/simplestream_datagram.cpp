/*
 * Splits a datagram into JSON metadata and a span over the audio bytes without copying the audio,
 * and decodes little-endian 16-bit samples into a reused vector.
 */
#include "sources/simplestream_datagram.h"

#include <stdexcept>

namespace vemo {

SimplestreamDatagram parse_simplestream(std::span<const std::uint8_t> data) {
  if (data.size() < 4) throw std::runtime_error("datagram shorter than 4 bytes");
  // The bytes are assembled least significant first. For example, 0x0A 0x00 0x00 0x00 gives a
  // length of 10.
  const std::uint32_t length =
      static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
      static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  // Comparing with size - 4, instead of adding 4 to length, keeps a length near 2^32 from
  // wrapping; size is at least 4 here.
  if (length > data.size() - 4) {
    throw std::runtime_error("metadata length " + std::to_string(length) +
                             " runs past the end of the datagram");
  }
  auto text = data.subspan(4, length);
  SimplestreamDatagram d{Json::parse(text.begin(), text.end()), data.subspan(4 + length)};
  if (!d.metadata.is_object()) throw std::runtime_error("metadata is not a JSON object");
  return d;
}

void samples_from_le_bytes(std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& samples) {
  // Integer division drops an odd last byte. For example, 5 bytes give 2 samples.
  samples.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                           static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
  }
}

}  // namespace vemo
