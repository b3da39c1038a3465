// Counters of the relay, updated from every connection without a lock, read
// by the status page and /metrics.
#pragma once

#include <atomic>
#include <cstdint>

namespace vemo::relay {

struct Metrics {
  std::atomic<std::uint64_t> connections_open{0};
  std::atomic<std::uint64_t> connections_refused{0};  // over max_connections
  std::atomic<std::uint64_t> logins_ok{0};
  std::atomic<std::uint64_t> logins_refused{0};  // unknown key, channel not allowed, no login in time
  std::atomic<std::uint64_t> messages_in{0};     // text and binary messages from members
  std::atomic<std::uint64_t> packets_relayed{0};  // audio packets written to listeners' queues
  std::atomic<std::uint64_t> bytes_relayed{0};    // bytes of relayed packets and messages
  std::atomic<std::uint64_t> dropped_floor{0};    // messages held back by floor control
  std::atomic<std::uint64_t> dropped_invalid{0};  // messages the relay does not pass on
  std::atomic<std::uint64_t> dropped_slow_readers{0};  // connections closed for a full queue
  std::atomic<std::uint64_t> queue_peak_bytes{0};      // largest queue of any connection

  void note_queue_bytes(std::uint64_t bytes) {
    auto peak = queue_peak_bytes.load(std::memory_order_relaxed);
    while (bytes > peak && !queue_peak_bytes.compare_exchange_weak(peak, bytes)) {
    }
  }
};

}  // namespace vemo::relay
