// Constants of the program and its wire format.
#pragma once

namespace vemo {

// The build sets VEMO_VERSION from the project's version.
inline constexpr const char* kVersion = VEMO_VERSION;
inline constexpr int kWsMsgVersion = 1;
// The sending member id written into control messages and packet headers.
inline constexpr int kMemberId = 0;
// One 60 ms chunk at the sound cards' 16 kHz; the UDP feeds run at 8 kHz.
inline constexpr int kRate = 16000;
inline constexpr int kUdpRate = 8000;
inline constexpr int kPacketDurationMs = 60;
inline constexpr int kChunk = kRate * kPacketDurationMs / 1000;
inline constexpr int kChannels = 1;

}  // namespace vemo
