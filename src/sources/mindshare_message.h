// Decoding of the call-state messages (RTP payload type 103) of the RTP input.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/json.h"

namespace vemo {

// Returns {message_type} and, for type 1, stream_info: freq, state (the bit
// fields of byte 3 with callstate_text), ani_type, ani_start_byte, ani_length,
// event_number, ani_data_decoded (the talker record for ANI type 5 with data,
// else text) and ani_data_raw (the ANI bytes as an array of numbers).
// Throws std::runtime_error for an empty message or a type-1 message shorter
// than 8 bytes.
Json decode_mindshare_message(std::span<const std::uint8_t> data);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vemo
