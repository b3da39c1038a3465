// A bounded thread-safe FIFO whose timed waits a stop request ends early.
// Any number of producers and consumers; mutex_ guards items_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vemo {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const {
    std::lock_guard l(mutex_);
    return items_.size();
  }

  // Waits at most `timeout` for room. False when there is still none (or a
  // stop was requested); the item is then not queued.
  template <class Rep, class Period>
  bool push_for(T item, std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock l(mutex_);
    if (!not_full_.wait_for(l, stop, timeout, [&] { return items_.size() < capacity_; })) {
      return false;
    }
    items_.push_back(std::move(item));
    l.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Waits at most `timeout` for an item; nothing when none came or a stop was
  // requested.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock l(mutex_);
    if (!not_empty_.wait_for(l, stop, timeout, [&] { return !items_.empty(); })) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    l.unlock();
    not_full_.notify_one();
    return item;
  }

  // Takes out every item; returns how many there were.
  std::size_t clear() {
    std::deque<T> drained;
    {
      std::lock_guard l(mutex_);
      drained.swap(items_);
    }
    not_full_.notify_all();
    return drained.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards items_
  std::condition_variable_any not_empty_, not_full_;
  std::deque<T> items_;
};

}  // namespace vemo
