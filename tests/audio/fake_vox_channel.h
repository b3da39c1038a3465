// FakeVoxChannel: a channel for sound-card input tests. Its configuration is a
// real ConfigStore record (so changes made there reach the loops at once); it
// records transmissions (start, each sent chunk by its first sample, stop),
// send times and level reports. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/config_store.h"
#include "channel/channel_ops.h"

namespace vemo::test {

// Implements ChannelOps for tests: configuration reads go to the shared ConfigStore under id_, and
// transmission calls are recorded under mutex_ for later inspection.
class FakeVoxChannel final : public ChannelOps {
 public:
  struct Event {
    enum Kind { kStart, kSend, kStop } kind;
    int tag = 0;  // first sample of a sent chunk
    // Defaulted equality lets tests compare whole event lists.
    bool operator==(const Event&) const = default;
  };

  FakeVoxChannel(ConfigStore& config, std::string id) : config_(config), id_(std::move(id)) {}

  void set_connected(bool on) { connected_ = on; }
  void set_ptt(bool on) { ptt_ = on; }
  // Counts server_ptt_status calls, so a test can see whether a loop polled the server.
  int ptt_queries() const { return ptt_queries_.load(); }

  const std::string& channel_id() const override { return id_; }
  Json config_value(const std::string& key) const override {
    return config_.channel_value(id_, key);
  }
  Json input_device() const override { return config_.channel_value(id_, "input_device"); }
  bool connected() const override { return connected_.load(); }
  bool is_transmitting() const override { return transmitting_.load(); }
  // The method is const but still counts the query, which is why ptt_queries_ is mutable.
  bool server_ptt_status() const override {
    ++ptt_queries_;
    return ptt_.load();
  }
  double last_send_time() const override { return last_send_time_.load(); }

  void start_transmission(const std::string& = "") override {
    std::lock_guard l(mutex_);
    // exchange makes the start idempotent: a second start while transmitting records nothing, and
    // stop below likewise records only a real change.
    if (transmitting_.exchange(true)) return;
    events_.push_back({Event::kStart});
  }
  void stop_transmission() override {
    std::lock_guard l(mutex_);
    if (!transmitting_.exchange(false)) return;
    events_.push_back({Event::kStop});
  }
  void send_audio_packet(std::span<const std::int16_t> chunk, double send_time) override {
    std::lock_guard l(mutex_);
    // An empty chunk is tagged 0.
    events_.push_back({Event::kSend, chunk.empty() ? 0 : chunk[0]});
    send_times_.push_back(send_time);
    last_send_time_ = send_time;
  }
  void update_gui_level(std::string_view tx_rx, double level) override {
    std::lock_guard l(mutex_);
    levels_.push_back(level);
  }
  CallState& call_state() override { return call_state_; }
  double now() const override {
    using namespace std::chrono;
    // Wall-clock seconds since the epoch, as a double.
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }

  std::vector<Event> events() const {
    std::lock_guard l(mutex_);
    return events_;
  }
  bool has_event(Event::Kind kind) const {
    // Searches the copy returned by events(), so the lock is not held during the search.
    for (const auto& e : events()) {
      if (e.kind == kind) return true;
    }
    return false;
  }
  std::vector<int> sent_tags() const {
    std::vector<int> tags;
    for (const auto& e : events()) {
      if (e.kind == Event::kSend) tags.push_back(e.tag);
    }
    return tags;
  }
  std::vector<double> send_times() const {
    std::lock_guard l(mutex_);
    return send_times_;
  }
  std::vector<double> levels() const {
    std::lock_guard l(mutex_);
    return levels_;
  }

 private:
  ConfigStore& config_;
  const std::string id_;
  std::atomic<bool> connected_{true};
  std::atomic<bool> ptt_{false};
  mutable std::atomic<int> ptt_queries_{0};
  std::atomic<bool> transmitting_{false};
  std::atomic<double> last_send_time_{0};
  CallState call_state_;
  mutable std::mutex mutex_;  // guards events_, send_times_, levels_
  std::vector<Event> events_;
  std::vector<double> send_times_;
  std::vector<double> levels_;
};

}  // namespace vemo::test
