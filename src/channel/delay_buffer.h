// Holds a channel's outgoing messages and packets back by its delay. Senders
// append from any thread; the channel's delay-buffer thread takes entries off
// in append order once they are due. The mutex is held only to append or take.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/clock.h"
#include "app/json.h"

namespace vemo {

class DelayBuffer {
 public:
  enum class Kind { kString, kBytes };
  struct Entry {
    double time;          // when it was produced, seconds since the epoch
    std::string payload;  // message text, or packet bytes
    Kind kind;
  };

  void append(Entry entry);
  // Waits until the oldest entry is at least `delay` old by `clock` (or the
  // stop token is set) and returns every entry that is due, oldest first.
  // Returns an empty list on stop.
  std::vector<Entry> take_due(double delay, const Clock& clock, std::stop_token stop);
  void clear();
  std::size_t size() const;
  // [[time, text payload or null, "string"|"bytes"], ...] for the page.
  Json state() const;

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::condition_variable_any changed_;
  std::deque<Entry> entries_;
};

}  // namespace vemo
