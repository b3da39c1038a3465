// RTP (RFC 3550) packet parsing and G.711 mu-law expansion for the RTP input.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vemo {

struct RtpPacket {
  int payload_type = 0;
  bool marker = false;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::span<const std::uint8_t> payload;  // within the parsed datagram, padding removed
};

// Throws std::runtime_error for a packet that is not version 2, is shorter
// than its header (CSRC list and extension included) or whose padding count
// runs past the payload.
RtpPacket parse_rtp_packet(std::span<const std::uint8_t> data);

// Expands headerless G.711 mu-law (8000 Hz, mono) to 16-bit linear samples,
// one per byte, through libsndfile. Throws std::runtime_error when it fails.
std::vector<std::int16_t> mulaw_to_pcm(std::span<const std::uint8_t> payload);

}  // namespace vemo
