// Floor control of one channel. In "single" mode one sender holds the channel
// from its tx_start to its tx_end; another sender's tx_start, packets and
// tx_end are not relayed meanwhile. A holder that stays silent (no packet) for
// the time-out loses the floor to the next tx_start. In "mix" mode everything
// is relayed. Not thread-safe: the channel's lock guards it. Times are given
// by the caller, so the logic runs on any clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "relay/relay_config.h"

namespace vemo::relay {

class Floor {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using SenderId = std::uint64_t;

  Floor(FloorMode mode, std::chrono::milliseconds timeout) : mode_(mode), timeout_(timeout) {}

  // Each returns whether the message is relayed.
  bool on_tx_start(SenderId sender, TimePoint now);
  bool on_packet(SenderId sender, TimePoint now);
  bool on_tx_end(SenderId sender, TimePoint now);
  // The sender left; returns whether it held the floor.
  bool on_gone(SenderId sender);

  // The sender holding the floor at `now`, if any ("single" only).
  std::optional<SenderId> holder(TimePoint now) const;
  FloorMode mode() const { return mode_; }

 private:
  bool expired(TimePoint now) const { return now - last_activity_ > timeout_; }

  FloorMode mode_;
  std::chrono::milliseconds timeout_;
  std::optional<SenderId> holder_;
  TimePoint last_activity_{};
};

}  // namespace vemo::relay
