/*
 * Decodes Mindshare call-state messages into JSON. For type 1 it spreads the bit fields of byte 3
 * and the ANI header in bytes 4-7 into fields, then reads the ANI bytes from offset 9. Those bytes
 * become text through decode_utf8_lossy, and for ANI type 5 the text is split on colons into the
 * talker fields. decode_utf8_lossy copies each sequence that valid_sequence accepts. It replaces
 * each rejected one, over the length invalid_span gives, with a single U+FFFD.
 */
#include "sources/mindshare_message.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vemo {
namespace {

constexpr std::array<const char*, 4> kCallStates = {"Progress", "Start", "Stop", "Undefined"};
constexpr std::array<const char*, 7> kTalkerFields = {
    "sourceID", "targetID", "squelchCode", "keyID", "sourceAlias", "latitude", "longitude"};

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::span<const std::uint8_t> s) {
  const std::uint8_t b = s[0];
  // An ASCII byte is a complete one-byte sequence.
  if (b < 0x80) return 1;
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // The narrowed second-byte ranges reject overlong three-byte forms (E0), UTF-16 surrogates (ED
    // A0-BF), overlong four-byte forms (F0) and code points above U+10FFFF (F4 90 and up).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5-FF and stray continuation bytes can never start a sequence.
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    // A sequence cut off by the end of the input counts as invalid.
    if (i >= s.size()) return 0;
    const std::uint8_t c = s[i];
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

// How many bytes an invalid sequence at the start of `s` covers: the lead byte
// plus the continuation bytes that still fit a valid prefix, as one U+FFFD.
std::size_t invalid_span(std::span<const std::uint8_t> s) {
  const std::uint8_t b = s[0];
  std::size_t n = (b >= 0xC2 && b <= 0xDF)   ? 2
                  : (b >= 0xE0 && b <= 0xEF) ? 3
                  : (b >= 0xF0 && b <= 0xF4) ? 4
                                             : 1;
  std::size_t i = 1;
  for (; i < n && i < s.size(); ++i) {
    const std::uint8_t c = s[i];
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (i == 1) {
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Example: for E2 82 41, E2 expects three bytes; 82 fits but 41 does not, so two bytes become
    // one U+FFFD, and 41 is decoded on the next pass.
    if (c < lo || c > hi) break;
  }
  return i;
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (std::size_t n = valid_sequence(bytes)) {
      out.append(reinterpret_cast<const char*>(bytes.data()), n);
      bytes = bytes.subspan(n);
    } else {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      bytes = bytes.subspan(invalid_span(bytes));
    }
  }
  return out;
}

Json decode_mindshare_message(std::span<const std::uint8_t> data) {
  if (data.empty()) throw std::runtime_error("empty Mindshare message");
  Json message = Json::object();
  message["message_type"] = data[0];
  // Only type 1 carries stream info; any other type returns just its type number.
  if (data[0] != 1) return message;
  // Bytes 0-7 are all read below without further checks.
  if (data.size() < 8) throw std::runtime_error("Mindshare message shorter than 8 bytes");

  Json state = Json::object();
  const std::uint8_t b3 = data[3];
  state["callstate"] = b3 >> 6;
  // b3 >> 6 is always 0-3, so it stays within kCallStates. Example: 0x40 gives 1, "Start".
  state["callstate_text"] = kCallStates[b3 >> 6];
  state["udef"] = (b3 >> 5) & 1;
  state["src"] = (b3 >> 4) & 1;
  state["analog"] = (b3 >> 3) & 1;
  state["emerg"] = (b3 >> 2) & 1;
  state["ani"] = (b3 >> 1) & 1;
  state["ptt"] = b3 & 1;

  const int ani_type = data[4];
  const std::size_t ani_length = data[6];
  // Clamping start and length keeps the subspan inside the data. An 8-byte message yields no ANI
  // bytes. With 20 bytes and ani_length 30, bytes 9-19 are taken.
  const std::size_t start = std::min<std::size_t>(9, data.size());
  auto raw = data.subspan(start, std::min(ani_length, data.size() - start));
  const std::string text = decode_utf8_lossy(raw);

  Json decoded;
  if (ani_type == 5 && ani_length > 0) {
    decoded = Json::object();
    std::size_t field = 0, from = 0;
    // Splits into at most seven fields. "12:34:0:0:Alpha" gives sourceID 12, targetID 34,
    // squelchCode 0, keyID 0 and sourceAlias Alpha, and stops when no colon follows. Text after a
    // seventh colon is dropped.
    while (field < kTalkerFields.size()) {
      std::size_t colon = text.find(':', from);
      // When no colon is found, colon - from wraps to a huge count, so substr takes the rest of
      // the text.
      decoded[kTalkerFields[field++]] = text.substr(from, colon - from);
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  } else {
    decoded = text;
  }

  Json info = Json::object();
  // A 12-bit value: byte 1 shifted left by four plus the high nibble of byte 2. Bytes 0x12 0x34
  // give 0x123.
  info["freq"] = (data[1] << 4) | (data[2] >> 4);
  info["state"] = std::move(state);
  info["ani_type"] = ani_type;
  info["ani_start_byte"] = data[5];
  info["ani_length"] = ani_length;
  info["event_number"] = data[7];
  info["ani_data_decoded"] = std::move(decoded);
  // A vector of bytes becomes a JSON array of numbers, not a string.
  info["ani_data_raw"] = std::vector<std::uint8_t>(raw.begin(), raw.end());
  message["stream_info"] = std::move(info);
  return message;
}

}  // namespace vemo
