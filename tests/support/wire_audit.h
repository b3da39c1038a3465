// Checks what a client put on the wire, connection by connection: every audio
// packet inside a tx_start/tx_end pair of its own transmission (same
// startTimeKey), and every transmission that started ended on that same
// connection, unless the connection was cut while it was open.
#pragma once

#include <cstddef>
#include <vector>

#include "support/test_server.h"

namespace vemo::test {

struct WireAudit {
  std::size_t connections = 0;
  std::size_t logins = 0;
  std::size_t starts = 0;
  std::size_t ends = 0;
  std::size_t packets = 0;
  std::size_t packets_outside = 0;  // no transmission open on the connection
  std::size_t packets_foreign = 0;  // another transmission's startTimeKey
  std::size_t starts_while_open = 0;
  std::size_t ends_while_closed = 0;
  std::size_t open_at_end = 0;  // connections whose frames stop inside a transmission
  std::size_t unreadable = 0;   // text frames that are not JSON with an action

  // Adds one connection's frames, in the order they arrived.
  void add_connection(const std::vector<ReceivedFrame>& frames);
  // Every connection of `server` whose path is `path`.
  void add_path(const TestAudioServer& server, const std::string& path);

  bool clean() const {
    return packets_outside == 0 && packets_foreign == 0 && starts_while_open == 0 &&
           ends_while_closed == 0 && unreadable == 0;
  }
};

}  // namespace vemo::test
