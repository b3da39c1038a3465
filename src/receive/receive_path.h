// A channel's receive path: what the connection hands over is queued and
// played on the channel's own playback thread, so decoding and the blocking
// stream writes never hold up the connection (its reads, pongs and this
// channel's own outgoing packets).
//
// Threads: on_control, on_audio and on_connection_change come from the
// connection and never block (a short queue lock). The playback thread runs
// the Receiver: every event in arrival order, and the RX time-out when its
// deadline on the injected clock passes (it sleeps on the queue until then,
// and without a deadline while nothing is playing). add_state may be called
// from any thread. close() ends the thread; it is idempotent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include "base/json.h"
#include "receive/receive_context.h"
#include "receive/received_messages.h"
#include "receive/receiver.h"

namespace vemo {

class ReceivePath {
 public:
  // Queued received messages at most, about 0.6 s of 20 senders; beyond it
  // received messages are dropped, counted and logged.
  static constexpr std::size_t kQueueCapacity = 200;

  // Reads the keying settings of the channel's record (a bad GPIO setting is
  // one ERROR line and no keying) and starts the playback thread.
  explicit ReceivePath(ReceiveContext ctx);
  ~ReceivePath();
  ReceivePath(const ReceivePath&) = delete;
  ReceivePath& operator=(const ReceivePath&) = delete;

  // A parsed text message whose action is "tx_start" or "tx_end". Throws
  // std::invalid_argument, before anything changes, when a type-1 message
  // lacks a key or holds one of the wrong kind.
  void on_control(const Json& message);
  // One binary message (an audio packet with its 14-byte header).
  void on_audio(std::span<const std::uint8_t> packet);
  // The connection opened, failed or closed: releases the radio (after what is
  // already queued) and clears the names shown.
  void on_connection_change();
  // The RX fields of the page's channel state record: audio_players (keys to
  // null, map order), last_audio_time, lastRxTimestamp (once a tx_start carried
  // a name), radio_ptt_status.
  void add_state(Json& record) const;
  // Ends the playback thread (what is still queued is dropped), releases a
  // keyed radio, closes every player and the PTT stream with their log lines.
  void close();

  // Queues a time-out check now (the thread checks by itself at its deadline;
  // this is for clocks that move by hand).
  void check_timeout_now();
  // Returns once everything handed over before the call has been handled.
  void flush();

  bool radio_ptt_status() const { return receiver_.radio_keyed(); }
  // Received messages dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  struct ConnectionChange {};
  struct TimeoutCheck {};
  using Event = std::variant<std::vector<std::uint8_t>, ReceivedControl, ConnectionChange, TimeoutCheck,
                             std::promise<void>*>;
  // An event and the clock time it was handed over: received audio counts
  // from its arrival, so a playback thread held up by a slow stream never
  // takes queued packets for silence.
  struct Queued {
    Event event;
    double arrived = 0;
  };

  // Queues `event`; received messages are refused while the queue is full.
  void push(Event event, bool droppable);
  void run();
  void handle(Queued& queued);

  Receiver receiver_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  bool closing_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_in_burst_ = 0;

  std::mutex close_mutex_;  // serializes close()
  std::thread thread_;      // the playback thread; joined by close()
};

}  // namespace vemo
