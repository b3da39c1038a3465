// The last log records, formatted as the log file has them, kept so that a
// page opened later can show what happened before it connected (for example
// "No API key found" at start-up).
#pragma once

#include <cstddef>
#include <memory>

#include "base/json.h"

namespace vemo {

class RecentLog {
 public:
  explicit RecentLog(std::size_t capacity = 200);
  ~RecentLog();
  RecentLog(const RecentLog&) = delete;
  RecentLog& operator=(const RecentLog&) = delete;

  // Starts keeping the root logger's records. Call after logging is set up
  // (setting it up again replaces the sinks); the records then pass the
  // logger's level as for every other sink.
  void attach();
  // The kept records, oldest first, as a list of texts.
  Json lines() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vemo
