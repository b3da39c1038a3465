/*
 * Applies the floor rules: in mix mode every event passes; in single mode holder_ and
 * last_activity_ decide who may send.
 */
#include "relay/floor.h"

namespace vemo::relay {

bool Floor::on_tx_start(SenderId sender, TimePoint now) {
  if (mode_ == FloorMode::mix) return true;
  // A fresh hold by another sender blocks the start. With a 5000 ms time-out, a holder last active
  // 6 s ago has expired and loses the floor here.
  if (holder_ && *holder_ != sender && !expired(now)) return false;
  holder_ = sender;
  last_activity_ = now;
  return true;
}

bool Floor::on_packet(SenderId sender, TimePoint now) {
  if (mode_ == FloorMode::mix) return true;
  if (holder_ != sender) return false;
  last_activity_ = now;
  return true;
}

bool Floor::on_tx_end(SenderId sender, TimePoint now) {
  if (mode_ == FloorMode::mix) return true;
  if (holder_ != sender) return false;
  holder_.reset();
  return true;
}

// Applies in both modes; in mix mode holder_ is never set, so this returns false.
bool Floor::on_gone(SenderId sender) {
  if (holder_ != sender) return false;
  holder_.reset();
  return true;
}

std::optional<Floor::SenderId> Floor::holder(TimePoint now) const {
  if (mode_ == FloorMode::mix || !holder_ || expired(now)) return std::nullopt;
  return holder_;
}

}  // namespace vemo::relay
