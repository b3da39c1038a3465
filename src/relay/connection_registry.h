// The live connections, so that a stopping server can close them all.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vemo::relay {

class Connection;

class ConnectionRegistry {
 public:
  void add(std::uint64_t id, std::weak_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    live_[id] = std::move(connection);
  }
  void remove(std::uint64_t id) {
    std::function<void()> empty;
    {
      std::lock_guard lock(mutex_);
      live_.erase(id);
      if (live_.empty()) empty = std::move(on_empty_);
    }
    if (empty) empty();
  }
  // Calls `f` once the registry is empty (at once, when it is).
  void when_empty(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      if (!live_.empty()) {
        on_empty_ = std::move(f);
        return;
      }
    }
    f();
  }
  std::vector<std::shared_ptr<Connection>> snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& [id, weak] : live_) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> live_;
  std::function<void()> on_empty_;
};

}  // namespace vemo::relay
