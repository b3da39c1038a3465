// FakeChannel: a channel for source tests. Records transmissions (start with
// its source name, each sent chunk, stop). Transmission rules follow the real
// channel: start only while connected and idle, stop only while connected and
// transmitting (and it asks the input to flush first), sends only while
// transmitting. It is also a UDP listener of its own, for tests of the
// listener manager: it counts datagrams and silences. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "channel/channel_ops.h"
#include "channel/input_source.h"
#include "sources/udp_listener.h"
#include "sources/udp_socket_manager.h"
#include "support/wait.h"

namespace vemo::test {

struct TxEvent {
  enum class Kind { kStart, kStop, kSend };
  Kind kind;
  std::string source;                 // kStart
  std::vector<std::int16_t> samples;  // kSend
};

class FakeChannel final : public ChannelOps,
                          public UdpListener,
                          public std::enable_shared_from_this<FakeChannel> {
 public:
  using DatagramHook = std::function<void(FakeChannel&, int port, std::span<const std::uint8_t>)>;
  using SendHook = std::function<void(std::span<const std::int16_t>)>;

  explicit FakeChannel(std::string id, Json input_device = Json::object())
      : id_(std::move(id)), device_(std::move(input_device)) {}

  void set_input(InputSource* input) { input_.store(input); }
  void set_connected(bool on) { connected_.store(on); }
  void set_input_device(Json device) {
    std::lock_guard l(mutex_);
    device_ = std::move(device);
  }
  // Runs on the port's executor for each datagram.
  void set_datagram_hook(DatagramHook hook) {
    std::lock_guard l(mutex_);
    hook_ = std::move(hook);
  }
  void set_send_hook(SendHook hook) { send_hook_ = std::move(hook); }
  // The channel's configuration record (config_value reads its keys).
  void set_config(Json record) {
    std::lock_guard l(mutex_);
    config_ = std::move(record);
  }
  // now() from this clock instead of the system's; set before use.
  void set_clock(const Clock* clock) { clock_ = clock; }

  const std::string& channel_id() const override { return id_; }
  Json config_value(const std::string& key) const override {
    std::lock_guard l(mutex_);
    return config_.is_object() ? config_.value(key, Json()) : Json();
  }
  Json input_device() const override {
    std::lock_guard l(mutex_);
    return device_;
  }
  bool connected() const override { return connected_.load(); }
  bool is_transmitting() const override { return transmitting_.load(); }
  bool server_ptt_status() const override { return false; }
  double last_send_time() const override { return last_send_time_.load(); }

  void start_transmission(const std::string& source_name = "") override {
    std::lock_guard l(mutex_);
    if (!connected_ || transmitting_) return;
    transmitting_ = true;
    events_.push_back({TxEvent::Kind::kStart, source_name.empty() ? "0" : source_name, {}});
  }
  void stop_transmission() override {
    if (InputSource* input = input_.load()) input->flush_pending_audio();
    std::lock_guard l(mutex_);
    if (!connected_ || !transmitting_) return;
    transmitting_ = false;
    events_.push_back({TxEvent::Kind::kStop, "", {}});
    call_state_.clear();
  }
  void send_audio_packet(std::span<const std::int16_t> chunk, double send_time) override {
    {
      std::lock_guard l(mutex_);
      if (!connected_ || !transmitting_) return;
      events_.push_back({TxEvent::Kind::kSend, "", {chunk.begin(), chunk.end()}});
      last_send_time_ = send_time;
    }
    if (send_hook_) send_hook_(chunk);
  }
  void update_gui_level(std::string_view, double) override { ++levels_; }
  CallState& call_state() override { return call_state_; }
  double now() const override {
    if (clock_) return clock_->now();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }

  void on_datagram(int port, std::span<const std::uint8_t> data) override {
    DatagramHook hook;
    {
      std::lock_guard l(mutex_);
      ports_.push_back(port);
      hook = hook_;
    }
    CountWhenHandled counted{datagrams_};
    if (hook) hook(*this, port, data);
  }
  void on_silence(int) override { ++silences_; }

  std::vector<TxEvent> events() const {
    std::lock_guard l(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard l(mutex_);
    events_.clear();
  }
  // The ports of the datagrams received, in order.
  std::vector<int> ports() const {
    std::lock_guard l(mutex_);
    return ports_;
  }
  int datagrams() const { return datagrams_.load(); }
  int silences() const { return silences_.load(); }
  int levels() const { return levels_.load(); }

  // Chunk lengths sent, in order.
  std::vector<std::size_t> sent_lengths() const {
    std::vector<std::size_t> out;
    for (const TxEvent& e : events()) {
      if (e.kind == TxEvent::Kind::kSend) out.push_back(e.samples.size());
    }
    return out;
  }
  std::vector<TxEvent::Kind> kinds() const {
    std::vector<TxEvent::Kind> out;
    for (const TxEvent& e : events()) out.push_back(e.kind);
    return out;
  }
  std::vector<std::string> started_sources() const {
    std::vector<std::string> out;
    for (const TxEvent& e : events()) {
      if (e.kind == TxEvent::Kind::kStart) out.push_back(e.source);
    }
    return out;
  }
  bool wait_for_datagrams(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_until([&] { return datagrams() >= n; }, timeout);
  }

  // Registers this channel itself as the listener of `reg` on `udp`.
  void listen(UDPSocketManager& udp, UdpRegistration reg,
              const boost::asio::any_io_executor& executor) {
    udp.add_listener(reg, shared_from_this(), executor);
  }

 private:
  // Counts a datagram once its input has finished with it (thrown or not), so a
  // test that waits for the count also sees what the input did.
  struct CountWhenHandled {
    std::atomic<int>& count;
    ~CountWhenHandled() { ++count; }
  };

  const std::string id_;
  std::atomic<InputSource*> input_{nullptr};
  std::atomic<bool> connected_{true};
  std::atomic<bool> transmitting_{false};
  std::atomic<int> datagrams_{0};
  std::atomic<int> silences_{0};
  std::atomic<int> levels_{0};
  CallState call_state_;
  SendHook send_hook_;  // set before use
  const Clock* clock_ = nullptr;  // set before use
  std::atomic<double> last_send_time_{0};

  mutable std::mutex mutex_;  // guards device_, config_, hook_, events_, ports_
  Json device_;
  Json config_;
  DatagramHook hook_;
  std::vector<TxEvent> events_;
  std::vector<int> ports_;
};

}  // namespace vemo::test
