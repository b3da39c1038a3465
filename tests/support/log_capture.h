// LogCapture: collects the messages of the root logger (all levels) while it
// lives. Build it before starting threads that log, destroy it after joining.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "base/logging.h"

namespace vemo::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    auto* root = log::root();
    old_level_ = root->level();
    root->sinks().push_back(sink_);
    root->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto* root = log::root();
    auto& sinks = root->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    root->set_level(old_level_);
  }

  std::vector<std::string> messages() const { return sink_->messages(); }
  // Every message followed by a newline.
  std::string text() const {
    std::string out;
    for (const auto& m : messages()) out.append(m).push_back('\n');
    return out;
  }
  int count(std::string_view text) const {
    auto all = messages();
    return static_cast<int>(std::count(all.begin(), all.end(), text));
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  bool any_starts_with(std::string_view prefix) const {
    for (const auto& m : messages()) {
      if (m.starts_with(prefix)) return true;
    }
    return false;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> messages() {
      std::lock_guard l(mutex_);
      return lines_;
    }

   protected:
    // Called with the base class's mutex_ held.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;  // guarded by mutex_
  };

  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace vemo::test
