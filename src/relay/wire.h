// What the relay reads and rewrites in the bridge's messages: the JSON
// transmission messages (tx_start, tx_end) and the 14-byte big-endian header
// of binary audio packets (type, sending member id, client random id,
// start-time key, packet id).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vemo::relay {

inline constexpr std::size_t kAudioHeaderSize = 14;
inline constexpr std::uint16_t kAudioPacketType = 1;

enum class TxAction { start, end };

struct TxMessage {
  TxAction action;
  Json body;  // the whole message, keys in the sender's order
};

// Parses a tx_start or tx_end of `channel_id`; nothing for anything else (not
// JSON, another action, a channelId that is not this channel's).
std::optional<TxMessage> parse_tx_message(std::string_view text, const std::string& channel_id);

// Sets sendingMemberId to the sender's member id (everything else kept) and
// returns the message as relayed, pure ASCII.
std::string relayed_tx_text(Json& body, std::uint32_t member_id);

// The api_key of a login message, nothing when the text is no login.
std::optional<std::string> parse_login(std::string_view text);

// Whether the bytes are an audio packet the relay passes on.
bool is_audio_packet(std::span<const std::uint8_t> data);
// Writes the member id into bytes 2-5 (big-endian).
void stamp_member_id(std::span<std::uint8_t> packet, std::uint32_t member_id);
std::uint32_t read_member_id(std::span<const std::uint8_t> packet);

}  // namespace vemo::relay
