/*
 * Builds the messages the channel sends to the audio server: login, transmission start and end
 * objects, their text form, and binary audio packets with a big-endian header before the encoded
 * payload. Both transmission messages share one set of fields taken from TransmissionInfo.
 */
#include "channel/messages.h"

#include "base/constants.h"

namespace vemo {
namespace {

// Recurses by hand rather than calling one dump, so separators are ", " and ": ", and keys and
// values are escaped to ASCII.
void write_wire_json(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += Json(it.key()).dump(-1, ' ', true);
      out += ": ";
      write_wire_json(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write_wire_json(e, out);
    }
    out += ']';
  } else {
    // A scalar that holds invalid UTF-8 gets replacement characters instead of throwing.
    out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

// Appends the low `bytes` bytes of value, most significant first.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Json tx_message(const char* action, const TransmissionInfo& tx) {
  Json m = Json::object();
  m["action"] = action;
  m["v"] = kWsMsgVersion;
  m["channelId"] = tx.channel_id;
  m["sendingMemberId"] = tx.sending_member_id;
  m["clientSwName"] = kClientSwName;
  m["clientRandomId"] = tx.client_random_id;
  m["sourceName"] = tx.source_name;
  m["priority"] = 3;
  m["type"] = 1;
  m["startTime"] = tx.start_time;
  m["startTimeKey"] = tx.start_time_key;
  return m;
}

}  // namespace

std::string to_wire_json(const Json& value) {
  std::string out;
  write_wire_json(value, out);
  return out;
}

std::uint32_t unix_seconds_to_four_byte_key(double t) {
  // Counts tenths of a second, truncated and kept to the low 32 bits: t = 100.57 gives 1005, and
  // larger counts wrap modulo 2^32.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(t * 10.0) & 0xFFFFFFFFLL);
}

Json login_message(const std::string& api_key) {
  Json m = Json::object();
  m["action"] = "login";
  m["v"] = kWsMsgVersion;
  m["api_key"] = api_key;
  m["access_token"] = nullptr;
  return m;
}

Json tx_start_message(const TransmissionInfo& tx) { return tx_message("tx_start", tx); }

Json tx_end_message(const TransmissionInfo& tx, double end_time) {
  Json m = tx_message("tx_end", tx);
  m["endTime"] = end_time;
  return m;
}

std::vector<std::uint8_t> build_audio_packet(int member_id, int client_random_id,
                                             std::uint32_t start_time_key, std::uint64_t packet_id,
                                             std::span<const std::uint8_t> opus) {
  std::vector<std::uint8_t> out;
  out.reserve(kPacketHeaderSize + opus.size());
  // The header is 14 bytes: 2 for the value 1, 4 for the member id, 2 for the random id, 4 for the
  // start-time key and 2 for the packet id.
  put_be(out, 1, 2);
  put_be(out, static_cast<std::uint32_t>(member_id), 4);
  put_be(out, static_cast<std::uint16_t>(client_random_id), 2);
  put_be(out, start_time_key, 4);
  // The packet id wraps at 16 bits, so packet 65537 is sent as 1.
  put_be(out, packet_id % 65536, 2);
  out.insert(out.end(), opus.begin(), opus.end());
  return out;
}

}  // namespace vemo
