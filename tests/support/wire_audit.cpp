/*
 * Replays each connection's frames in arrival order, tracking the open transmission's startTimeKey
 * to tally misplaced packets and unpaired starts or ends; add_path audits every connection on a
 * path separately, so no state carries between connections.
 */
#include "support/wire_audit.h"

#include <cstdint>
#include <optional>

#include "base/json.h"

namespace vemo::test {
namespace {

// startTimeKey of an audio packet: bytes 8-11, big-endian.
std::optional<std::uint32_t> packet_key(const std::string& d) {
  if (d.size() < 14) return std::nullopt;
  std::uint32_t key = 0;
  // Bytes 00 00 01 02 at offsets 8-11 give key 258.
  for (std::size_t i = 8; i < 12; ++i) key = (key << 8) | static_cast<std::uint8_t>(d[i]);
  return key;
}

}  // namespace

void WireAudit::add_connection(const std::vector<ReceivedFrame>& frames) {
  ++connections;
  std::optional<std::uint32_t> open;  // startTimeKey of the open transmission
  for (const auto& f : frames) {
    if (!f.text) {
      ++packets;
      auto key = packet_key(f.data);
      if (!open) {
        ++packets_outside;
      } else if (key != open) {
        ++packets_foreign;
      }
      continue;
    }
    Json message = Json::parse(f.data, nullptr, false);
    if (!message.is_object() || !message.contains("action")) {
      ++unreadable;
      continue;
    }
    const Json& action = message["action"];
    if (action == "login") {
      ++logins;
    } else if (action == "tx_start") {
      ++starts;
      if (open) ++starts_while_open;
      // A tx_start lacking startTimeKey opens key 0.
      open = message.value("startTimeKey", Json(0)).get<std::uint32_t>();
    } else if (action == "tx_end") {
      ++ends;
      if (!open) ++ends_while_closed;
      open.reset();
    }
  }
  // Counts at most once per connection.
  if (open) ++open_at_end;
}

void WireAudit::add_path(const TestAudioServer& server, const std::string& path) {
  for (const auto& c : server.connections()) {
    if (c.path == path) add_connection(server.frames_of(c.id));
  }
}

}  // namespace vemo::test
