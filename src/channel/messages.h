// The wire formats of the audio server: JSON control messages (written with
// ", " and ": " separators, keys in a fixed order, pure ASCII) and the 14-byte
// big-endian header of binary audio packets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"

namespace vemo {

inline constexpr const char* kClientSwName = "Vemo-Stream";
inline constexpr std::size_t kPacketHeaderSize = 14;

// A JSON value as the server expects it: ", " between members, ": " after
// keys, non-ASCII as \u escapes, numbers as the shortest text that reads back
// to the same value.
std::string to_wire_json(const Json& value);

// Start time in tenths of a second, truncated, in its low 32 bits.
std::uint32_t unix_seconds_to_four_byte_key(double t);

// The fields shared by tx_start and tx_end of one transmission.
struct TransmissionInfo {
  std::string channel_id;
  int sending_member_id = 0;
  int client_random_id = 0;
  std::string source_name;
  double start_time = 0;
  std::uint32_t start_time_key = 0;
};

Json login_message(const std::string& api_key);
Json tx_start_message(const TransmissionInfo& tx);
Json tx_end_message(const TransmissionInfo& tx, double end_time);

// Header (packet type 1, member id, client random id, start-time key, packet
// id modulo 65536) followed by the Opus data.
std::vector<std::uint8_t> build_audio_packet(int member_id, int client_random_id,
                                             std::uint32_t start_time_key, std::uint64_t packet_id,
                                             std::span<const std::uint8_t> opus);

}  // namespace vemo
