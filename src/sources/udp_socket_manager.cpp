#include "sources/udp_socket_manager.h"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>

#include "app/logging.h"
#include "sources/udp_socket.h"

namespace vemo {

// One registration of a port, from its first listener to its closing. A port
// opened again later is a new Port with a new socket, so a thread that is
// still winding down can only ever see its own socket.
struct UDPSocketManager::Port {
  Port(int number, PortPriority priority, const std::string& bind_address)
      : number(number), priority(priority), socket(bind_address, number) {}

  const int number;
  const PortPriority priority;
  UdpSocket socket;  // received on and closed by the port's thread only
  std::atomic<bool> closed{false};
  std::atomic<bool> closed_by_shutdown{false};
  std::atomic<bool> active{false};
  // When a datagram last passed arbitration; clears the active mark.
  std::atomic<Clock::time_point> last_pass{Clock::time_point{}};
  std::jthread thread;  // under lock_
  std::mutex pause_mutex;
  std::condition_variable_any pause_cv;
};

namespace {

std::string scan_mode_of(const Json& input_device) {
  if (input_device.is_object()) {
    auto it = input_device.find("scan_mode");
    if (it != input_device.end() && it->is_string()) return it->get<std::string>();
  }
  return "scan";
}

bool names_port(const Json& record, const char* key, int port) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() && *it == port;
}

std::string radio_channel_name(const Json& input_device, int port) {
  if (!input_device.is_object()) return "";
  auto list = input_device.find("radio_channels");
  if (list == input_device.end() || !list->is_array()) return "";
  for (const Json& record : *list) {
    if (!record.is_object() || !record.contains("name")) continue;
    if (names_port(record, "radio_port", port) || names_port(record, "console_port", port)) {
      const Json& name = record["name"];
      return name.is_string() ? name.get<std::string>() : name.dump();
    }
  }
  return "";
}

}  // namespace

UDPSocketManager::UDPSocketManager() : snapshot_(std::make_shared<const Snapshot>()) {}

UDPSocketManager::~UDPSocketManager() {
  if (running_.load()) shutdown();
  std::vector<std::jthread> buried;
  {
    std::lock_guard lock(lock_);
    buried.swap(graveyard_);
  }
  for (auto& t : buried) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

UDPSocketManager& UDPSocketManager::instance() {
  static UDPSocketManager manager;
  return manager;
}

void UDPSocketManager::set_registry_check(RegistryCheck check) {
  std::lock_guard lock(registry_mutex_);
  registry_check_ = std::move(check);
}

void UDPSocketManager::add_listener(int port, const std::string& protocol,
                                    std::shared_ptr<UdpListener> listener, PortPriority priority,
                                    const std::string& bind_address,
                                    const std::optional<std::string>& multicast_group) {
  if (!listener) throw std::invalid_argument("add_listener needs a listener");
  if (protocol != "RTP" && protocol != "trunk_recorder") {
    throw std::invalid_argument("unknown UDP protocol '" + protocol + "'");
  }
  std::lock_guard lock(lock_);
  if (!running_.load()) throw std::runtime_error("UDP listener manager is shut down");
  std::shared_ptr<Port> opened;
  auto it = ports_.find(port);
  if (it == ports_.end()) {
    // Until it is stored, the socket closes with `opened` on any failure.
    opened = std::make_shared<Port>(port, priority, bind_address);
    if (protocol == "RTP" && multicast_group) {
      opened->socket.join_multicast(*multicast_group, bind_address);
      LOG_INFO("Joined multicast group {} for port {}", *multicast_group, port);
    }
    opened->socket.set_receive_timeout(kReceiveTimeout);
    it = ports_.emplace(port, PortView{opened, {}}).first;
  }
  it->second.entries.push_back(Entry{protocol, listener});
  {
    std::lock_guard times(times_mutex_);
    last_packet_time_[listener->channel_id()] = Clock::now();
  }
  publish_locked();
  // Started last, so that its first datagram already finds the listener.
  if (opened) {
    opened->thread =
        std::jthread([this, opened](std::stop_token stop) { receive_loop(stop, opened); });
  }
}

void UDPSocketManager::remove_listener(int port, const UdpListener* listener) {
  std::vector<std::jthread> to_join;
  {
    std::lock_guard lock(lock_);
    auto it = ports_.find(port);
    if (it != ports_.end()) {
      std::erase_if(it->second.entries,
                    [&](const Entry& e) { return e.listener.get() == listener; });
      if (listener != nullptr) {
        std::lock_guard times(times_mutex_);
        last_packet_time_.erase(listener->channel_id());
      }
      if (it->second.entries.empty()) {
        to_join.push_back(close_locked(*it->second.port));
        ports_.erase(it);
      }
      publish_locked();
    }
  }
  join_or_bury(std::move(to_join));
  LOG_INFO(
      "Listener removed for port {}. If no more listeners, socket closed and receive loop will "
      "exit.",
      port);
}

void UDPSocketManager::shutdown() {
  running_.store(false);
  std::vector<std::jthread> to_join;
  {
    std::lock_guard lock(lock_);
    for (auto& [number, view] : ports_) {
      view.port->closed_by_shutdown.store(true);
      to_join.push_back(close_locked(*view.port));
    }
    ports_.clear();
    {
      std::lock_guard times(times_mutex_);
      last_packet_time_.clear();
    }
    publish_locked();
  }
  join_or_bury(std::move(to_join));
  LOG_INFO("UDPSocketManager shutdown complete. All sockets closed and threads will exit.");
}

std::jthread UDPSocketManager::close_locked(Port& port) {
  port.closed.store(true);
  port.socket.wake();
  std::jthread thread = std::move(port.thread);
  thread.request_stop();
  {
    // Taking the pause mutex orders the stop request before a pausing
    // thread's predicate check, so the notify cannot be missed.
    std::lock_guard pause(port.pause_mutex);
  }
  port.pause_cv.notify_all();
  return thread;
}

void UDPSocketManager::join_or_bury(std::vector<std::jthread> threads) {
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      // A handler closed its own port; the loop ends once the handler returns.
      std::lock_guard lock(lock_);
      graveyard_.push_back(std::move(t));
    } else {
      t.join();
    }
  }
}

void UDPSocketManager::publish_locked() {
  auto next = std::make_shared<const Snapshot>(ports_);
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(next);
}

std::shared_ptr<const UDPSocketManager::Snapshot> UDPSocketManager::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

bool UDPSocketManager::is_open(int port) const { return snapshot()->contains(port); }

bool UDPSocketManager::is_active(int port) const {
  auto snap = snapshot();
  auto it = snap->find(port);
  return it != snap->end() && it->second.port->active.load();
}

std::optional<PortPriority> UDPSocketManager::priority_of(int port) const {
  auto snap = snapshot();
  auto it = snap->find(port);
  if (it == snap->end()) return std::nullopt;
  return it->second.port->priority;
}

std::optional<UDPSocketManager::Clock::time_point> UDPSocketManager::last_packet_time(
    const std::string& channel_id) const {
  std::lock_guard lock(times_mutex_);
  auto it = last_packet_time_.find(channel_id);
  if (it == last_packet_time_.end()) return std::nullopt;
  return it->second;
}

void UDPSocketManager::receive_loop(std::stop_token stop, std::shared_ptr<Port> port) {
  std::vector<std::uint8_t> buffer(kBufferSize);
  const int number = port->number;
  while (running_.load()) {
    if (port->closed.load()) {
      LOG_INFO("UDP receive loop for port {} exiting: socket closed or port removed.", number);
      break;
    }
    UdpSocket::Received r = port->socket.receive(buffer);
    if (port->closed.load() || !running_.load()) continue;  // woken by a close
    if (r.status == UdpSocket::Status::kError) {
      LOG_INFO("UDP receive loop for port {} exiting due to closed socket: {}", number, r.error);
      break;
    }
    try {
      if (r.status == UdpSocket::Status::kTimeout) {
        apply_silence_rule(*port);
      } else {
        LOG_DEBUG("received data from {} on port {}", r.sender, number);
        handle_datagram(*port, std::span<const std::uint8_t>(buffer.data(), r.size));
      }
    } catch (const std::exception& e) {
      if (!running_.load() || port->closed.load()) {
        LOG_INFO("UDP receive loop for port {} exiting after exception during shutdown: {}", number,
                 e.what());
        break;
      }
      LOG_EXCEPTION("Error in UDP receive loop for port {}: {}", number, e.what());
      std::unique_lock pause(port->pause_mutex);
      port->pause_cv.wait_for(pause, stop, kReceiveTimeout, [] { return false; });
    }
  }
  try {
    port->socket.close();
  } catch (const std::exception& e) {
    if (port->closed_by_shutdown.load()) {
      LOG_INFO("Error closing socket during shutdown: {}", e.what());
    } else {
      LOG_INFO("Error closing socket for port {} during remove_listener: {}", number, e.what());
    }
  }
}

void UDPSocketManager::handle_datagram(Port& port, std::span<const std::uint8_t> data) {
  auto snap = snapshot();
  auto own = snap->find(port.number);
  if (own == snap->end() || own->second.port.get() != &port) return;
  const std::vector<Entry>& entries = own->second.entries;
  const Json input_device = entries.empty() ? Json() : entries.front().listener->input_device();

  std::vector<PortPriority> active;
  for (const auto& [number, view] : *snap) {
    if (view.port->active.load()) active.push_back(view.port->priority);
  }
  if (!passes_arbitration(port.priority, scan_mode_of(input_device), active)) {
    LOG_DEBUG("Dropping packet from port {} due to prioritization rules", port.number);
    return;
  }
  port.active.store(true);
  port.last_pass.store(Clock::now());

  std::optional<std::string> radio_name;
  for (const Entry& entry : entries) {
    {
      std::lock_guard times(times_mutex_);
      last_packet_time_[entry.listener->channel_id()] = Clock::now();
    }
    if (entry.protocol == "RTP") {
      if (!radio_name) radio_name = radio_channel_name(input_device, port.number);
      entry.listener->handle_rtp_audio(data, *radio_name);
    } else {
      entry.listener->handle_trunk_recorder_audio(data);
    }
  }
}

void UDPSocketManager::apply_silence_rule(Port& port) {
  auto snap = snapshot();
  auto own = snap->find(port.number);
  if (own == snap->end() || own->second.port.get() != &port) return;
  RegistryCheck registered;
  {
    std::lock_guard lock(registry_mutex_);
    registered = registry_check_;
  }
  std::map<std::string, Clock::time_point> times;
  {
    std::lock_guard lock(times_mutex_);
    times = last_packet_time_;
  }
  const auto now = Clock::now();
  for (const Entry& entry : own->second.entries) {
    UdpListener& channel = *entry.listener;
    auto t = times.find(channel.channel_id());
    if (t == times.end() || now - t->second <= kSilenceTimeout) continue;
    if (registered && !registered(channel.channel_id())) continue;
    if (!channel.call_state().current_talkgroup()) continue;
    channel.call_state().clear();
    if (channel.is_transmitting()) channel.stop_transmission();
    LOG_INFO("Channel {} timed out - no UDP packets received for 0.5 seconds",
             channel.channel_id());
  }
  if (now - port.last_pass.load() > kSilenceTimeout) port.active.store(false);
}

}  // namespace vemo
