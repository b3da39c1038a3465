/*
 * Reads and rewrites the relay's bridge messages. JSON text first goes through parse_object, which
 * turns anything that is not a JSON object into nothing instead of an exception. parse_tx_message
 * and parse_login then pick out their fields. relayed_tx_text edits the body that parse_tx_message
 * returned, in place. Audio packets are recognised by their first two bytes, and their member id
 * sits big-endian in bytes 2-5.
 */
#include "relay/wire.h"

namespace vemo::relay {
namespace {

std::optional<Json> parse_object(std::string_view text) {
  // The null callback and allow_exceptions set to false make malformed text yield a discarded
  // value rather than a throw.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

std::optional<TxMessage> parse_tx_message(std::string_view text, const std::string& channel_id) {
  auto doc = parse_object(text);
  if (!doc) return std::nullopt;
  auto action = doc->find("action");
  if (action == doc->end() || !action->is_string()) return std::nullopt;
  TxAction kind;
  if (*action == "tx_start") {
    kind = TxAction::start;
  } else if (*action == "tx_end") {
    kind = TxAction::end;
  } else {
    return std::nullopt;
  }
  auto channel = doc->find("channelId");
  // The channelId must be a string equal to this channel's id; a numeric id of the same value is
  // rejected.
  if (channel == doc->end() || !channel->is_string() || *channel != channel_id) return std::nullopt;
  return TxMessage{kind, std::move(*doc)};
}

std::string relayed_tx_text(Json& body, std::uint32_t member_id) {
  body["sendingMemberId"] = member_id;
  return body.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::optional<std::string> parse_login(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return std::nullopt;
  auto action = doc->find("action");
  auto key = doc->find("api_key");
  // Comparing the JSON action with a C string is simply false for a non-string action, so no type
  // check is needed there.
  if (action == doc->end() || *action != "login" || key == doc->end() || !key->is_string()) {
    return std::nullopt;
  }
  return key->get<std::string>();
}

bool is_audio_packet(std::span<const std::uint8_t> data) {
  // Strictly larger than the header, so a header with no audio after it is not passed on. The type
  // is bytes 0-1 read big-endian: 00 01 gives 1.
  return data.size() > kAudioHeaderSize &&
         ((data[0] << 8) | data[1]) == kAudioPacketType;
}

void stamp_member_id(std::span<std::uint8_t> packet, std::uint32_t member_id) {
  // Example: member id 0x01020304 writes 01 02 03 04 into bytes 2-5. The span is indexed directly,
  // so the caller must pass at least 6 bytes.
  for (int i = 0; i < 4; ++i) packet[2 + i] = static_cast<std::uint8_t>(member_id >> (8 * (3 - i)));
}

std::uint32_t read_member_id(std::span<const std::uint8_t> packet) {
  std::uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id = (id << 8) | packet[2 + i];
  return id;
}

}  // namespace vemo::relay
