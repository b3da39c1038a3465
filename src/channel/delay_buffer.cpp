#include "channel/delay_buffer.h"

#include <algorithm>
#include <chrono>

namespace vemo {

void DelayBuffer::append(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::vector<DelayBuffer::Entry> DelayBuffer::take_due(double delay, const Clock& clock,
                                                      std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      changed_.wait(lock, stop, [&] { return !entries_.empty(); });
      continue;
    }
    double wait = entries_.front().time + delay - clock.now();
    if (wait <= 0) {
      std::vector<Entry> due;
      double now = clock.now();
      while (!entries_.empty() && now - entries_.front().time >= delay) {
        due.push_back(std::move(entries_.front()));
        entries_.pop_front();
      }
      return due;
    }
    // Wake at the due time; cap the wait so that a clock that jumps is noticed.
    auto step = std::chrono::duration<double>(std::min(wait, 0.05));
    changed_.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::microseconds>(step),
                      [] { return false; });
  }
  return {};
}

void DelayBuffer::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t DelayBuffer::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Json DelayBuffer::state() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& e : entries_) {
    if (e.kind == Kind::kString) {
      out.push_back(Json::array({e.time, e.payload, "string"}));
    } else {
      out.push_back(Json::array({e.time, nullptr, "bytes"}));
    }
  }
  return out;
}

}  // namespace vemo
