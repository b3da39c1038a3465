// Owns the UDP sockets of the audio feeds: one socket and one receive thread
// per open port, shared by every channel that listens on it. The receive
// thread arbitrates datagrams by port priority, hands passing ones to the
// port's listeners and applies the 0.5 s silence rule.
//
// Threads: add_listener/remove_listener/shutdown run on the threads that build
// and clean up channels, under lock_ (which guards ports_ and graveyard_). The
// receive threads never take lock_: they read an immutable snapshot of the
// registrations (published under snapshot_mutex_) and keep the per-channel
// last-packet times under times_mutex_; no lock is held while a handler runs,
// so handlers may call back into the manager.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sources/port_priority.h"
#include "sources/udp_listener.h"

namespace vemo {

class UDPSocketManager {
 public:
  using Clock = std::chrono::steady_clock;
  // Tells whether a channel id is in the program's registry of running channels.
  using RegistryCheck = std::function<bool(const std::string& channel_id)>;

  static constexpr std::chrono::milliseconds kReceiveTimeout{100};
  static constexpr std::chrono::milliseconds kSilenceTimeout{500};
  static constexpr std::size_t kBufferSize = 8192;

  UDPSocketManager();
  // Shuts down and joins every receive thread. Must not run on a receive thread.
  ~UDPSocketManager();
  UDPSocketManager(const UDPSocketManager&) = delete;
  UDPSocketManager& operator=(const UDPSocketManager&) = delete;

  // The process-wide manager.
  static UDPSocketManager& instance();

  // Registers `listener` for the datagrams of `port` ("RTP" or "trunk_recorder").
  // The first registration of a port opens it: binds the socket (no address
  // reuse), joins the multicast group (RTP only), starts the receive thread;
  // later ones only append. Throws when the socket cannot be bound or joined;
  // nothing is registered then.
  void add_listener(int port, const std::string& protocol, std::shared_ptr<UdpListener> listener,
                    PortPriority priority = {}, const std::string& bind_address = "0.0.0.0",
                    const std::optional<std::string>& multicast_group = std::nullopt);

  // Drops every entry of `listener` on `port`; the last one closes the port.
  // Closing wakes and joins the port's receive thread (the port is free again
  // when this returns), except when called from that thread itself. Call it
  // without holding a lock that the port's handlers take. A handler already
  // running on a port that stays open may still finish after this returns.
  void remove_listener(int port, const UdpListener* listener);

  // Closes every port and joins the receive threads.
  void shutdown();

  // Set by the program; until then every channel id counts as registered.
  void set_registry_check(RegistryCheck check);

  bool running() const { return running_.load(); }
  bool is_open(int port) const;
  bool is_active(int port) const;
  std::optional<PortPriority> priority_of(int port) const;
  std::optional<Clock::time_point> last_packet_time(const std::string& channel_id) const;

 private:
  struct Port;
  struct Entry {
    std::string protocol;
    std::shared_ptr<UdpListener> listener;
  };
  struct PortView {
    std::shared_ptr<Port> port;
    std::vector<Entry> entries;
  };
  using Snapshot = std::map<int, PortView>;

  void publish_locked();
  std::shared_ptr<const Snapshot> snapshot() const;
  void receive_loop(std::stop_token stop, std::shared_ptr<Port> port);
  void handle_datagram(Port& port, std::span<const std::uint8_t> data);
  void apply_silence_rule(Port& port);
  // Marks the port closed, wakes its thread and hands the thread back for joining.
  std::jthread close_locked(Port& port);
  void join_or_bury(std::vector<std::jthread> threads);

  std::atomic<bool> running_{true};

  mutable std::mutex lock_;  // guards ports_, graveyard_
  std::map<int, PortView> ports_;
  // Threads of ports closed from their own receive thread; joined at shutdown.
  std::vector<std::jthread> graveyard_;

  mutable std::mutex snapshot_mutex_;  // guards snapshot_ (the pointer, not the map)
  std::shared_ptr<const Snapshot> snapshot_;

  mutable std::mutex times_mutex_;  // guards last_packet_time_
  std::map<std::string, Clock::time_point> last_packet_time_;

  mutable std::mutex registry_mutex_;  // guards registry_check_
  RegistryCheck registry_check_;
};

}  // namespace vemo
