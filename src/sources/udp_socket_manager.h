// Owns the UDP sockets of the audio feeds: one socket per open port, shared by
// every input that listens on it, read asynchronously on the event loop. A
// passing datagram (arbitration by port priority) is handed to the port's
// listeners on the port's executor: the strand of the port's first listener,
// so a channel's datagrams are parsed, encoded and sent on its own strand
// without a hand-off. A port's timer notices silence: listeners that have
// received nothing for 0.5 s get on_silence() once, and the port's active
// mark clears. An idle port costs nothing: no thread, no timer.
//
// Threads: add_listener/remove_listener/shutdown run on the threads that build
// and clean up channels, under lock_ (which guards ports_). A port's socket,
// timer and marks are touched on its executor only; its listener list is
// copied on write under the port's own mutex. The set of active ports, which
// arbitration reads per datagram, changes only when a mark flips.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "sources/port_priority.h"
#include "sources/udp_listener.h"

namespace vemo {

class Clock;
class EventLoop;

// One listener's registration of a port. Only the first registration of a
// port decides its socket (bind address, multicast group) and priority.
struct UdpRegistration {
  int port = 0;
  std::string protocol;  // "RTP" or "trunk_recorder"; only RTP joins a multicast group
  PortPriority priority{};
  std::string bind_address = "0.0.0.0";
  std::optional<std::string> multicast_group;
  // The configured scan mode of the listener's channel ("scan" when absent);
  // the first registration's decides how the port's datagrams are arbitrated.
  std::string scan_mode = "scan";
};

class UDPSocketManager {
 public:
  static constexpr double kSilenceTimeout = 0.5;  // seconds
  // How long after the last datagram the silence check runs (within 0.5-0.6 s).
  static constexpr double kSilenceCheckDelay = 0.55;
  static constexpr std::size_t kBufferSize = 8192;

  UDPSocketManager(EventLoop& loop, const Clock& clock);
  // Shuts down. Must not run on a port's executor.
  ~UDPSocketManager();
  UDPSocketManager(const UDPSocketManager&) = delete;
  UDPSocketManager& operator=(const UDPSocketManager&) = delete;

  // Registers `listener`, whose handlers run on `executor`. The first
  // registration of a port opens it: binds the socket (no address reuse),
  // joins the multicast group (RTP only) and starts reading; later ones only
  // append. Throws when the socket cannot be bound or joined; nothing is
  // registered then.
  void add_listener(const UdpRegistration& registration, std::shared_ptr<UdpListener> listener,
                    const boost::asio::any_io_executor& executor);

  // Drops every entry of `listener` on `port`; the last one closes the port,
  // which is free again when this returns. A handler already running on a
  // port that stays open may still finish after this returns.
  void remove_listener(int port, const UdpListener* listener);

  // Closes every port and refuses new registrations.
  void shutdown();

  bool running() const { return running_.load(); }
  bool is_open(int port) const;
  bool is_active(int port) const;
  std::optional<PortPriority> priority_of(int port) const;
  // Datagrams the open port has taken off its socket and handled (passed on
  // or dropped); 0 for a port that is not open.
  std::uint64_t handled(int port) const;

 private:
  struct Port;

  void start_receive(const std::shared_ptr<Port>& port);
  void on_receive(const std::shared_ptr<Port>& port, std::size_t size);
  void handle_datagram(Port& port, std::size_t size);
  bool passes(const Port& port);
  void set_active(Port& port, bool active);
  void arm_silence_check(const std::shared_ptr<Port>& port, double deadline);
  void check_silence(const std::shared_ptr<Port>& port);
  // Closes the socket on the port's executor and waits for it there (or at
  // once when already on it), so the port is free when this returns.
  void close_port(const std::shared_ptr<Port>& port, bool by_shutdown);

  EventLoop& loop_;
  const Clock& clock_;
  std::atomic<bool> running_{true};

  mutable std::mutex lock_;  // guards ports_
  std::map<int, std::shared_ptr<Port>> ports_;

  mutable std::mutex active_mutex_;  // guards active_
  std::vector<std::pair<const Port*, PortPriority>> active_;
};

}  // namespace vemo
