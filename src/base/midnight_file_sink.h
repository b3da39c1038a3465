// A log file that is rotated at local midnight: the first record of a new day
// renames the file to "<name>.<YYYY-MM-DD>" (the day it covers) and starts a
// fresh file of the same name. The sink itself deletes nothing; the owner may
// pass a step to run after each rotation (log retention).
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "base/clock.h"

namespace vemo::log {

class MidnightFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `after_rotation` runs inside the sink, under its lock: it must not log.
  MidnightFileSink(std::filesystem::path path, const Clock& clock,
                   std::function<void()> after_rotation = {});
  ~MidnightFileSink() override;

  // Local calendar day of a time, as "YYYY-MM-DD".
  static std::string local_day(double epoch_seconds);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open_file();
  void rotate();

  std::filesystem::path path_;
  const Clock& clock_;
  std::FILE* file_ = nullptr;
  std::string day_;  // the local day the open file covers
  std::function<void()> after_rotation_;
};

}  // namespace vemo::log
