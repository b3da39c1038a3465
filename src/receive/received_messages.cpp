/*
 * Decodes what the server sends to the receive side. parse_received_packet splits a binary message
 * into big-endian header fields and an Opus span. parse_received_control checks a JSON tx_start or
 * tx_end and reads its type-1 fields. make_player_key joins the identifying fields into one text
 * key. Both parsers throw std::invalid_argument on bad input.
 */
#include "receive/received_messages.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace vemo {
namespace {

// Reads `bytes` bytes from `at`, most significant first; for example, 0x01 0x02 gives 258. The
// caller has already checked the length.
std::uint32_t be(std::span<const std::uint8_t> m, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | m[at + i];
  return v;
}

// An integer in [0, max] held as a JSON number without fraction.
std::uint64_t unsigned_field(const Json& message, const char* key, std::uint64_t max) {
  auto it = message.find(key);
  if (it == message.end()) throw std::invalid_argument(fmt::format("missing key '{}'", key));
  // A non-negative integer may be held as either unsigned or signed, so both kinds are accepted;
  // negative, fractional or too-large values fall through to the throw.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= max) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(it->get<std::int64_t>()) <= max) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  throw std::invalid_argument(
      fmt::format("'{}' is not an integer from 0 to {}: {}", key, max, it->dump()));
}

}  // namespace

ReceivedPacket parse_received_packet(std::span<const std::uint8_t> message) {
  if (message.size() < kAudioHeaderSize) {
    throw std::invalid_argument(fmt::format("audio message of {} bytes is shorter than its {}-byte header",
                                            message.size(), kAudioHeaderSize));
  }
  ReceivedPacket p;
  p.packet_type = static_cast<std::uint16_t>(be(message, 0, 2));
  p.sending_member_id = be(message, 2, 4);
  p.client_random_id = static_cast<std::uint16_t>(be(message, 6, 2));
  p.start_time_key = be(message, 8, 4);
  p.packet_id = static_cast<std::uint16_t>(be(message, 12, 2));
  // The span points into the caller's message, so it is valid only while that buffer lives.
  p.opus = message.subspan(kAudioHeaderSize);
  return p;
}

ReceivedControl parse_received_control(const Json& message) {
  if (!message.is_object()) throw std::invalid_argument("control message is not a JSON object");
  ReceivedControl c;
  auto action = message.find("action");
  if (action == message.end() || !action->is_string()) {
    throw std::invalid_argument("missing or non-text key 'action'");
  }
  c.action = action->get<std::string>();
  // Only type 1 (the default) is acted on; any other value, of any kind, makes
  // the message one to ignore, whatever else it holds.
  auto type = message.find("type");
  // A type of 1.0 stored as a float also counts, but "1" as text does not.
  c.type_one = type == message.end() || (type->is_number() && type->get<double>() == 1.0);
  if (!c.type_one) return c;
  c.sending_member_id = static_cast<std::uint32_t>(
      unsigned_field(message, "sendingMemberId", std::numeric_limits<std::uint32_t>::max()));
  c.client_random_id = static_cast<std::uint16_t>(
      unsigned_field(message, "clientRandomId", std::numeric_limits<std::uint16_t>::max()));
  auto channel = message.find("channelId");
  if (channel == message.end()) throw std::invalid_argument("missing key 'channelId'");
  if (channel->is_string()) {
    c.channel_id = channel->get<std::string>();
  } else if (channel->is_number_integer()) {
    // An integer id is written in decimal, so 7 and "7" give the same player key.
    c.channel_id = channel->dump();
  } else {
    throw std::invalid_argument("'channelId' is neither text nor an integer: " + channel->dump());
  }
  auto name = message.find("sourceName");
  if (name != message.end() && !name->is_null()) {
    if (!name->is_string()) throw std::invalid_argument("'sourceName' is not text: " + name->dump());
    c.source_name = name->get<std::string>();
  }
  return c;
}

std::string make_player_key(std::uint32_t sending_member_id, const std::string& channel_id,
                            std::uint16_t client_random_id) {
  return fmt::format("{}:{}:{}", sending_member_id, channel_id, client_random_id);
}

}  // namespace vemo
