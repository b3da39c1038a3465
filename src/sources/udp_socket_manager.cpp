/*
 * Opens one asio UDP socket per registered port and reads it with a chain of asynchronous receives
 * on the port's executor. start_receive posts one read, on_receive hands the datagram to
 * handle_datagram, arms the silence timer if needed, then posts the next read. Listener lists are
 * copied on write, so a handler walking a snapshot is never disturbed by add_listener or
 * remove_listener. Before each delivery, arbitration checks active_, the ports currently passing
 * datagrams. close_port sets the port's closed mark and closes its socket on its executor, and the
 * receive and timer handlers check that mark before doing anything.
 */
#include "sources/udp_socket_manager.h"

#include <algorithm>
#include <future>
#include <limits>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/clock.h"
#include "base/event_loop.h"
#include "base/logging.h"
#include "sources/log_rate_limiter.h"

namespace vemo {

namespace net = boost::asio;
using udp = net::ip::udp;

namespace {

// Per-listener silence bookkeeping, held by pointer so each copy of the listener list shares it.
// It starts silenced, so a listener that never receives a datagram never gets on_silence().
struct EntryState {
  double last_time = 0;  // when a datagram last reached this entry (clock seconds)
  bool silenced = true;  // told of the current silence, or nothing received yet
};

struct Entry {
  std::shared_ptr<UdpListener> listener;
  std::shared_ptr<EntryState> state;  // touched on the port's executor only
};

using Entries = std::vector<Entry>;

// Parses dotted IPv4 text and turns asio's error code into std::invalid_argument, so a bad bind or
// group address is reported as an argument error.
net::ip::address_v4 ipv4(const std::string& text) {
  boost::system::error_code ec;
  auto address = net::ip::make_address_v4(text, ec);
  if (ec) throw std::invalid_argument("not an IPv4 address: '" + text + "'");
  return address;
}

}  // namespace

// One registration of a port, from its first listener to its closing. A port
// opened again later is a new Port with a new socket, so handlers still under
// way for the old one only ever see their own.
struct UDPSocketManager::Port {
  // Priority and scan mode come from the first registration only; later registrations of the same
  // port find this Port and never change them.
  Port(int number, const UdpRegistration& first, const net::any_io_executor& executor,
       const Clock& clock)
      : number(number),
        priority(first.priority),
        scan_mode(first.scan_mode),
        executor(executor),
        socket(executor),
        silence_timer(clock.make_timer(executor)) {}

  const int number;
  const PortPriority priority;
  const std::string scan_mode;
  const net::any_io_executor executor;

  // On the executor only.
  udp::socket socket;
  udp::endpoint sender;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kBufferSize);
  std::unique_ptr<Timer> silence_timer;
  // True while a silence wait is pending, so on_receive arms the timer once per quiet spell
  // instead of on every datagram.
  bool silence_armed = false;
  // Clock time of the last datagram that passed arbitration; check_silence clears the active mark
  // once this is more than kSilenceTimeout old.
  double last_pass = 0;
  // Set by close_port on the executor; the receive and timer handlers return at once when they see
  // it.
  bool closed = false;

  LogRateLimiter failure_log;  // on the executor only

  std::atomic<bool> active{false};  // read by is_active() from any thread
  // Counts every datagram taken off the socket, whether passed, dropped or failing; read from any
  // thread through handled().
  std::atomic<std::uint64_t> handled{0};

  std::mutex entries_mutex;  // guards entries (the pointer; the list is never changed)
  // Replaced whole and never edited, so a list the executor is iterating stays valid while
  // add_listener or remove_listener builds the next one.
  std::shared_ptr<const Entries> entries = std::make_shared<const Entries>();

  // Copies only the shared pointer under the mutex; the list it points to is then read without the
  // lock.
  std::shared_ptr<const Entries> snapshot() {
    std::lock_guard lock(entries_mutex);
    return entries;
  }
};

UDPSocketManager::UDPSocketManager(EventLoop& loop, const Clock& clock)
    : loop_(loop), clock_(clock) {}

// running_ turns false only in shutdown(), so this skips a second shutdown when one already ran.
UDPSocketManager::~UDPSocketManager() {
  if (running_.load()) shutdown();
}

// Validation happens before lock_ is taken, so a bad registration never touches ports_.
void UDPSocketManager::add_listener(const UdpRegistration& reg,
                                    std::shared_ptr<UdpListener> listener,
                                    const net::any_io_executor& executor) {
  if (!listener) throw std::invalid_argument("add_listener needs a listener");
  if (reg.protocol != "RTP" && reg.protocol != "trunk_recorder") {
    throw std::invalid_argument("unknown UDP protocol '" + reg.protocol + "'");
  }
  if (reg.port < 0 || reg.port > 65535) {
    throw std::invalid_argument("UDP port out of range: " + std::to_string(reg.port));
  }
  std::lock_guard lock(lock_);
  // Checked under lock_, so a registration racing shutdown() either lands before shutdown swaps
  // the map out, and is closed there, or is refused here.
  if (!running_.load()) throw std::runtime_error("UDP listener manager is shut down");
  std::shared_ptr<Port> opened;
  auto it = ports_.find(reg.port);
  if (it == ports_.end()) {
    // Until it is stored, the socket closes with `opened` on any failure.
    opened = std::make_shared<Port>(reg.port, reg, executor, clock_);
    const auto bind_address = ipv4(reg.bind_address);
    opened->socket.open(udp::v4());
    // The throwing asio overloads are used: a failed bind or join propagates as
    // boost::system::system_error before anything is stored.
    opened->socket.bind(udp::endpoint(bind_address, static_cast<unsigned short>(reg.port)));
    if (reg.protocol == "RTP" && reg.multicast_group) {
      opened->socket.set_option(
          net::ip::multicast::join_group(ipv4(*reg.multicast_group), bind_address));
      LOG_INFO("Joined multicast group {} for port {}", *reg.multicast_group, reg.port);
    }
    it = ports_.emplace(reg.port, opened).first;
  }
  Port& port = *it->second;
  {
    auto state = std::make_shared<EntryState>();
    // The new entry's clock starts now, but it stays silenced until its first datagram reaches it.
    state->last_time = clock_.now();
    std::lock_guard entries_lock(port.entries_mutex);
    // Copy, append, swap: a snapshot already taken on the executor keeps the old list.
    auto next = std::make_shared<Entries>(*port.entries);
    next->push_back(Entry{std::move(listener), std::move(state)});
    port.entries = std::move(next);
  }
  // Started last, so that its first datagram already finds the listener.
  if (opened) {
    // The lambda holds the shared_ptr, so the Port outlives its removal from ports_ for as long as
    // a read or timer handler still holds it.
    net::dispatch(opened->executor, [this, opened] { start_receive(opened); });
  }
}

// Removes by pointer identity, so all registrations of this listener on the port go at once; an
// unknown port or listener leaves everything as it was.
void UDPSocketManager::remove_listener(int port_number, const UdpListener* listener) {
  std::shared_ptr<Port> to_close;
  {
    std::lock_guard lock(lock_);
    auto it = ports_.find(port_number);
    if (it != ports_.end()) {
      Port& port = *it->second;
      bool empty;
      {
        std::lock_guard entries_lock(port.entries_mutex);
        auto next = std::make_shared<Entries>(*port.entries);
        std::erase_if(*next, [&](const Entry& e) { return e.listener.get() == listener; });
        empty = next->empty();
        port.entries = std::move(next);
      }
      // The port leaves ports_ under lock_, but is closed only after lock_ is released: close_port
      // may wait on the executor, where a listener handler can itself call remove_listener and
      // take lock_.
      if (empty) {
        to_close = it->second;
        ports_.erase(it);
      }
    }
  }
  if (to_close) close_port(to_close, false);
  LOG_INFO(
      "Listener removed for port {}. If no more listeners, socket closed and receive loop will "
      "exit.",
      port_number);
}

void UDPSocketManager::shutdown() {
  // Cleared first so add_listener refuses new ports; the map is then taken under lock_ and each
  // port closed outside it, as in remove_listener.
  running_.store(false);
  std::map<int, std::shared_ptr<Port>> ports;
  {
    std::lock_guard lock(lock_);
    ports.swap(ports_);
  }
  for (auto& [number, port] : ports) close_port(port, true);
  LOG_INFO("UDPSocketManager shutdown complete. All sockets closed and threads will exit.");
}

void UDPSocketManager::close_port(const std::shared_ptr<Port>& port, bool by_shutdown) {
  // Idempotent through the closed mark. Closing the socket makes a pending receive complete with
  // operation_aborted, which its handler ignores.
  auto close = [port, by_shutdown] {
    if (port->closed) return;
    port->closed = true;
    port->silence_timer->cancel();
    boost::system::error_code ec;
    port->socket.close(ec);
    if (ec) {
      if (by_shutdown) {
        LOG_INFO("Error closing socket during shutdown: {}", ec.message());
      } else {
        LOG_INFO("Error closing socket for port {} during remove_listener: {}", port->number,
                 ec.message());
      }
    }
    LOG_INFO("UDP receive loop for port {} exiting: socket closed or port removed.", port->number);
  };
  auto* strand = port->executor.target<EventLoop::Strand>();
  // Runs directly when already on the port's strand, as when a handler removes its own port, or
  // when the loop has stopped and no dispatched job would run. Otherwise the close runs on the
  // executor and this call waits, so the port is free on return.
  if ((strand && strand->running_in_this_thread()) || loop_.context().stopped()) {
    close();
  } else {
    // done lives in this frame; waiting on its future keeps it alive until the job has set it.
    std::promise<void> done;
    net::dispatch(port->executor, [&] {
      close();
      done.set_value();
    });
    done.get_future().wait();
  }
  // active_ holds a raw Port pointer, which must be removed before the Port can be freed; the
  // atomic mark and active_mutex_ let this run off the executor.
  set_active(*port, false);
}

// One read at a time: the next read is posted only from on_receive, so reads never overlap on the
// single buffer and sender endpoint.
void UDPSocketManager::start_receive(const std::shared_ptr<Port>& port) {
  if (port->closed) return;
  port->socket.async_receive_from(
      net::buffer(port->buffer), port->sender,
      [this, port](const boost::system::error_code& ec, std::size_t size) {
        // After a close the manager may be gone: touch nothing but the port.
        if (port->closed || ec == net::error::operation_aborted) return;
        // Any other error ends the chain: no new read is posted, and the port stays registered.
        if (ec) {
          LOG_INFO("UDP receive loop for port {} exiting due to closed socket: {}", port->number,
                   ec.message());
          return;
        }
        on_receive(port, size);
      });
}

void UDPSocketManager::on_receive(const std::shared_ptr<Port>& port, std::size_t size) {
  try {
    LOG_DEBUG("received data from {}:{} on port {}", port->sender.address().to_string(),
              port->sender.port(), port->number);
    handle_datagram(*port, size);
    port->handled.fetch_add(1);
  } catch (const std::exception& e) {
    port->handled.fetch_add(1);
    // A throw during shutdown, or after its own port closed, is logged at info level and ends the
    // chain without posting another read.
    if (!running_.load() || port->closed) {
      LOG_INFO("UDP receive loop for port {} exiting after exception during shutdown: {}",
               port->number, e.what());
      return;
    }
    // A failure costs its own datagram only: pausing the port would let a
    // trickle of junk from anyone who can reach it starve the feed. Nor may
    // the junk flood the log: a line a second, with the count held back.
    std::uint64_t held_back = 0;
    if (port->failure_log.allow(clock_.now(), held_back)) {
      if (held_back == 0) {
        LOG_EXCEPTION("Error in UDP receive loop for port {}: {}", port->number, e.what());
      } else {
        LOG_EXCEPTION("Error in UDP receive loop for port {}: {} ({} more failed datagrams since "
                      "the last report)",
                      port->number, e.what(), held_back);
      }
    }
  }
  if (port->closed) return;  // a handler removed the port
  // A pending check reschedules itself from the newest times, so one wait covers any number of
  // datagrams. Example: datagrams at 0 and 0.3 arm once for 0.55; that check sees 0.3 as newest
  // and rearms for 0.85, where the 0.55 s gap exceeds kSilenceTimeout.
  if (!port->silence_armed) arm_silence_check(port, clock_.now() + kSilenceCheckDelay);
  start_receive(port);
}

// Passes only when blocks() holds for no active port; the scan includes the port's own entry with
// its own priority.
bool UDPSocketManager::passes(const Port& port) {
  std::lock_guard lock(active_mutex_);
  for (const auto& [other, priority] : active_) {
    if (blocks(priority, port.priority, port.scan_mode)) return false;
  }
  return true;
}

void UDPSocketManager::set_active(Port& port, bool active) {
  // exchange makes only a real flip touch active_, so repeated marks cost one atomic and each port
  // appears there at most once.
  if (port.active.exchange(active) == active) return;
  std::lock_guard lock(active_mutex_);
  if (active) {
    active_.emplace_back(&port, port.priority);
  } else {
    std::erase_if(active_, [&](const auto& a) { return a.first == &port; });
  }
}

void UDPSocketManager::handle_datagram(Port& port, std::size_t size) {
  if (!passes(port)) {
    LOG_DEBUG("Dropping packet from port {} due to prioritization rules", port.number);
    return;
  }
  const double now = clock_.now();
  // Marked active before delivery, so from this datagram on it takes part in arbitrating other
  // ports.
  set_active(port, true);
  port.last_pass = now;
  // Listeners added or removed during this loop are seen from the next datagram; the snapshot
  // keeps removed ones alive until the loop ends.
  const auto entries = port.snapshot();
  // The span points into the port's buffer, which the next read overwrites, so a listener must
  // copy whatever it keeps beyond on_datagram.
  const std::span<const std::uint8_t> data(port.buffer.data(), size);
  for (const Entry& entry : *entries) {
    entry.state->last_time = now;
    entry.state->silenced = false;
    entry.listener->on_datagram(port.number, data);
  }
}

void UDPSocketManager::arm_silence_check(const std::shared_ptr<Port>& port, double deadline) {
  port->silence_armed = true;
  // A cancelled wait or a closed port ends the chain; otherwise the armed flag clears before the
  // check, so the check or a later datagram can arm again.
  port->silence_timer->wait_until(deadline, [this, port](bool fired) {
    if (!fired || port->closed) return;
    port->silence_armed = false;
    check_silence(port);
  });
}

// Silenced entries are skipped, entries quiet for more than kSilenceTimeout get on_silence() once,
// and the rest supply the earliest last_time still pending.
void UDPSocketManager::check_silence(const std::shared_ptr<Port>& port) {
  const double now = clock_.now();
  double oldest_pending = std::numeric_limits<double>::infinity();
  for (const Entry& entry : *port->snapshot()) {
    EntryState& state = *entry.state;
    if (state.silenced) continue;
    // Exactly 0.5 s of quiet still counts as pending; only a longer gap silences.
    if (now - state.last_time <= kSilenceTimeout) {
      oldest_pending = std::min(oldest_pending, state.last_time);
      continue;
    }
    state.silenced = true;
    // A throwing on_silence is logged, the entry stays silenced and the remaining entries are
    // still checked.
    try {
      entry.listener->on_silence(port->number);
    } catch (const std::exception& e) {
      LOG_EXCEPTION("Error in UDP receive loop for port {}: {}", port->number, e.what());
    }
  }
  // An active port goes inactive once no datagram has passed for more than kSilenceTimeout, so it
  // stops blocking other ports.
  if (port->active.load()) {
    if (now - port->last_pass > kSilenceTimeout) {
      set_active(*port, false);
    } else {
      oldest_pending = std::min(oldest_pending, port->last_pass);
    }
  }
  // With nothing pending the timer is left idle until the next datagram; the closed check covers
  // an on_silence handler that removed the port.
  if (oldest_pending != std::numeric_limits<double>::infinity() && !port->closed) {
    arm_silence_check(port, oldest_pending + kSilenceCheckDelay);
  }
}

// These report only ports in ports_, so a port removed by remove_listener reads as closed even
// while its close is still running.
bool UDPSocketManager::is_open(int port) const {
  std::lock_guard lock(lock_);
  return ports_.contains(port);
}

bool UDPSocketManager::is_active(int port) const {
  std::lock_guard lock(lock_);
  auto it = ports_.find(port);
  return it != ports_.end() && it->second->active.load();
}

// A reopened port is a new Port, so its count starts again at 0.
std::uint64_t UDPSocketManager::handled(int port) const {
  std::lock_guard lock(lock_);
  auto it = ports_.find(port);
  return it == ports_.end() ? 0 : it->second->handled.load();
}

std::optional<PortPriority> UDPSocketManager::priority_of(int port) const {
  std::lock_guard lock(lock_);
  auto it = ports_.find(port);
  if (it == ports_.end()) return std::nullopt;
  return it->second->priority;
}

}  // namespace vemo
