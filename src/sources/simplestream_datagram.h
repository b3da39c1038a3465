// The simplestream datagram: a little-endian 32-bit metadata length, the JSON
// metadata, then 16-bit little-endian PCM. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/json.h"

namespace vemo {

struct SimplestreamDatagram {
  Json metadata;                        // always an object
  std::span<const std::uint8_t> audio;  // bytes after the metadata, within the input
};

// Throws std::runtime_error (or a JSON parse error) for a datagram shorter than
// 4 bytes, a metadata length beyond the datagram, metadata that is not UTF-8
// JSON or not an object.
SimplestreamDatagram parse_simplestream(std::span<const std::uint8_t> data);

// The whole little-endian samples of `bytes` into `samples` (its storage
// reused); a lone last byte is left out.
void samples_from_le_bytes(std::span<const std::uint8_t> bytes, std::vector<std::int16_t>& samples);

}  // namespace vemo
