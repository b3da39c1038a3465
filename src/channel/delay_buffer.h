// A channel's outgoing messages and packets held back by its delay: plain
// data in append order, the entries moved in and out whole (no copies). Not
// thread-safe: the transmitter serializes its use.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "base/json.h"
#include "channel/connection.h"

namespace vemo {

class DelayBuffer {
 public:
  struct Entry {
    double time;  // when it was produced, seconds since the epoch
    WireMessage message;
  };

  void append(Entry entry) { entries_.push_back(std::move(entry)); }
  // Moves every entry that is at least `delay` old at `now` to `out`, oldest
  // first; stops at the first one that is not due, so order is kept.
  void take_due(double now, double delay, std::vector<Entry>& out);
  // The time of the oldest entry, if any.
  std::optional<double> oldest_time() const;
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  // [[time, text payload or null, "string"|"bytes"], ...] for the page.
  Json state() const;

 private:
  std::deque<Entry> entries_;
};

}  // namespace vemo
