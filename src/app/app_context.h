// What a running program shares with its channels: the configuration, the
// page, the clock, the endpoints and the process-wide services. main() builds
// one; tests build their own with fakes.
#pragma once

#include <chrono>
#include <string>

namespace vemo {

class ConfigStore;
class PageLink;
class Clock;
class UDPSocketManager;
class AudioSystem;
class ChannelRegistry;

inline constexpr const char* kVersion = "0.3.0";
inline constexpr int kWsMsgVersion = 1;
inline constexpr int kMemberId = 0;
inline constexpr int kChunk = 960;
inline constexpr int kRate = 16000;
inline constexpr int kChannels = 1;
inline constexpr int kPacketDurationMs = 60;

struct Endpoints {
  std::string api_url;           // base URL of the authorization API, ends with "/"
  std::string audio_server_url;  // host name of the audio server
  int audio_server_port = 443;
};

struct AppContext {
  ConfigStore& config;
  PageLink& page;
  const Clock& clock;
  Endpoints endpoints;
  bool enable_rx = false;
  UDPSocketManager* udp = nullptr;      // the process-wide UDP listener manager
  AudioSystem* audio = nullptr;         // devices and streams; null: no sound cards
  ChannelRegistry* registry = nullptr;  // running channels
  // Pause between a connection's close and the next attempt.
  std::chrono::milliseconds reconnect_delay{2000};
};

}  // namespace vemo
