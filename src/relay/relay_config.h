// The relay's configuration: one JSON file with the listening addresses, the
// TLS files, the limits, the channels and the members. load_relay_config()
// checks everything at once and fails with one message that names the file
// and the offending key ("relay.json: members[1].channels[0]: unknown channel
// \"x\"").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace vemo::relay {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FloorMode { single, mix };

struct ChannelConfig {
  std::string id;
  std::string name;
  std::string description;
  FloorMode floor = FloorMode::single;
};

struct MemberConfig {
  std::uint32_t id = 0;  // written into relayed messages; never 0
  std::string name;
  std::string api_key;
  std::vector<std::string> channels;  // ids the key may use
};

struct ListenConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8443;
};

struct Limits {
  std::chrono::milliseconds login_timeout{5000};
  std::chrono::milliseconds floor_timeout{3000};  // a silent holder loses the floor
  std::size_t max_message_bytes = 16 * 1024;
  std::size_t max_connections = 512;
  std::size_t max_queue_messages = 256;      // per connection
  std::size_t max_queue_bytes = 512 * 1024;  // per connection
};

struct RelayConfig {
  std::filesystem::path file;  // where it was read from
  std::vector<ListenConfig> listen;
  std::vector<std::string> server_names;  // names the generated certificate covers
  std::filesystem::path cert_file;        // empty: generate
  std::filesystem::path key_file;
  int threads = 2;
  std::string log_level = "info";
  Limits limits;
  std::vector<ChannelConfig> channels;
  std::vector<MemberConfig> members;

  const ChannelConfig* find_channel(const std::string& id) const;
  const MemberConfig* find_member_by_key(const std::string& api_key) const;
  static bool may_use(const MemberConfig& member, const std::string& channel_id);
};

inline constexpr std::size_t kMaxChannels = 1000;
inline constexpr std::size_t kMaxMembers = 10000;
inline constexpr std::size_t kMinApiKeyLength = 8;

// Parses a document; `file` names it in messages and anchors relative paths.
RelayConfig parse_relay_config(const Json& doc, const std::filesystem::path& file);
// Reads and parses the file (a JSON error names its line and column).
RelayConfig load_relay_config(const std::filesystem::path& file);

}  // namespace vemo::relay
