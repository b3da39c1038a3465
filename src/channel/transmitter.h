// A channel's transmissions: start, send and stop, the transmission's ids and
// name, the Opus encoder, and the one route of every message and packet —
// straight to the connection, or through the delay buffer, whose pump is a
// timer on the channel's strand.
//
// A transmission belongs to one connection. When the connection drops while
// a transmission is open, the transmission stays open for its source (a held
// PTT, a running call) but is started again on the next connection with a
// fresh tx_start (new start time, key and packet ids) before its next packet;
// no packet ever goes out on a connection that has not carried its tx_start.
// A stop while no connection is open ends the transmission here, sending
// nothing.
//
// Threads: start/stop/send may be called from any thread (the transmit
// thread, the channel's strand, the page's and cleanup's threads); mutex_
// serializes them. The sink is called under mutex_, so messages leave in the
// order they were made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "channel/channel_ops.h"
#include "channel/connection.h"
#include "channel/delay_buffer.h"
#include "channel/messages.h"
#include "channel/opus_encoder.h"

namespace vemo {

class PageLink;

struct TransmitterSettings {
  std::string channel_id;
  int sample_rate = 16000;
  double delay_seconds = 0;
  int client_random_id = 0;
  std::optional<int> opus_complexity;  // none: the library's default
};

class Transmitter {
 public:
  // Where messages go: the channel's current connection; false when there is none.
  using Sink = std::function<bool(WireMessage message)>;
  // The configured source_name of the channel (null when absent), read at each start.
  using SourceNameLookup = std::function<Json()>;

  // `owner` is locked by the delay pump's handlers, which run on `executor`,
  // so that the transmitter outlives each of them.
  Transmitter(TransmitterSettings settings, Sink sink, SourceNameLookup source_name,
              PageLink& page, const Clock& clock, CallState& call,
              const boost::asio::any_io_executor& executor, std::weak_ptr<void> owner);
  ~Transmitter();
  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;

  // The connection opened (and the login went out) or dropped.
  void on_connection_open();
  void on_connection_lost();
  bool connected() const { return connected_.load(); }

  void start(const std::string& source_name = "");
  void stop();
  // One chunk of 16-bit mono samples at the channel's rate.
  void send(std::span<const std::int16_t> chunk, double send_time);

  bool is_transmitting() const { return is_transmitting_.load(); }
  double last_send_time() const;
  bool has_encoder() const;

  // Drops the encoder and empties the delay buffer (cleanup); nothing is sent
  // afterwards.
  void release();

  // The transmission fields of the page's state record.
  void add_state(Json& record) const;
  const TransmitterSettings& settings() const { return settings_; }

 private:
  // With mutex_ held.
  void begin_locked(double t, const std::string& name);
  void route_locked(double time, WireMessage message);
  void arm_pump_locked(double oldest);
  void pump();

  const TransmitterSettings settings_;
  Sink sink_;
  SourceNameLookup source_name_;
  PageLink& page_;
  const Clock& clock_;
  CallState& call_;
  const boost::asio::any_io_executor executor_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> is_transmitting_{false};

  mutable std::mutex mutex_;  // guards everything below
  std::unique_ptr<OpusEncoder> encoder_;
  std::optional<double> start_time_;
  std::optional<std::uint32_t> start_time_key_;
  std::uint64_t packet_id_ = 0;
  std::optional<std::string> tx_source_name_;
  TransmissionInfo tx_info_;  // what tx_start said; tx_end repeats it
  // The open transmission has not been started on the current connection.
  bool restart_pending_ = false;
  double last_send_time_ = 0;
  DelayBuffer delay_buffer_;
  std::unique_ptr<Timer> pump_timer_;  // armed only on the executor
  bool pump_armed_ = false;
  bool released_ = false;
  const std::weak_ptr<void> owner_;
};

}  // namespace vemo
