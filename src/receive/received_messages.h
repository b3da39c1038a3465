// What the receive side reads from the server: the header of a binary audio
// packet, the fields of a relayed tx_start/tx_end, and the player key that ties
// a sender's packets to its control messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/json.h"

namespace vemo {

inline constexpr std::size_t kAudioHeaderSize = 14;

struct ReceivedPacket {
  std::uint16_t packet_type = 0;
  std::uint32_t sending_member_id = 0;
  std::uint16_t client_random_id = 0;
  std::uint32_t start_time_key = 0;
  std::uint16_t packet_id = 0;
  std::span<const std::uint8_t> opus;  // everything after the header
};

// Reads the big-endian header. Throws std::invalid_argument for a message
// shorter than the header.
ReceivedPacket parse_received_packet(std::span<const std::uint8_t> message);

struct ReceivedControl {
  std::string action;  // "tx_start" or "tx_end"
  bool type_one = true;  // `type` is 1 or absent; the fields below are read only then
  std::uint32_t sending_member_id = 0;
  std::string channel_id;
  std::uint16_t client_random_id = 0;
  std::optional<std::string> source_name;
};

// Reads a relayed tx_start/tx_end: `action`, `type` (1 when absent) and, for
// type 1 only, `sendingMemberId`,
// `channelId` (text, or a number written in decimal), `clientRandomId` and an
// optional `sourceName` (text; null counts as absent). Throws
// std::invalid_argument naming the key that is missing or of the wrong kind.
ReceivedControl parse_received_control(const Json& message);

// "{member}:{channel}:{random}". The two numbers never hold ':' so the key
// splits back into its parts whatever the channel id holds.
std::string make_player_key(std::uint32_t sending_member_id, const std::string& channel_id,
                            std::uint16_t client_random_id);

}  // namespace vemo
