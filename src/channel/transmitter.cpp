/*
 * Runs one channel's transmissions under mutex_. start picks a name and emits tx_start through
 * begin_locked. send encodes each chunk and sends a numbered audio packet. stop emits tx_end and
 * clears the per-transmission state. Every message takes route_locked, going either straight to
 * the sink or into the delay buffer, which pump drains on a timer. Connection open and loss set
 * the flags that make send restart an open transmission on the next connection, and release shuts
 * everything down for cleanup.
 */
#include "channel/transmitter.h"

#include <vector>

#include "base/constants.h"
#include "base/logging.h"
#include "base/page_link.h"

namespace vemo {

Transmitter::Transmitter(TransmitterSettings settings, Sink sink, SourceNameLookup source_name,
                         PageLink& page, const Clock& clock, CallState& call,
                         const boost::asio::any_io_executor& executor, std::weak_ptr<void> owner)
    : settings_(std::move(settings)),
      sink_(std::move(sink)),
      source_name_(std::move(source_name)),
      page_(page),
      clock_(clock),
      call_(call),
      executor_(executor),
      pump_timer_(clock.make_timer(executor)),
      owner_(std::move(owner)) {
  // A failed encoder is logged, not thrown: the transmitter still exists with encoder_ null, send
  // warns and drops each chunk, and has_encoder reports false.
  try {
    encoder_ = std::make_unique<OpusEncoder>(settings_.sample_rate, settings_.opus_complexity);
    LOG_INFO("Opus encoder ready for channel {}", settings_.channel_id);
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Failed to create Opus encoder for channel {}: {}", settings_.channel_id,
                  e.what());
  }
}

// release returns early once released_ is set, so an earlier explicit release does no harm here.
Transmitter::~Transmitter() { release(); }

void Transmitter::on_connection_open() {
  std::lock_guard lock(mutex_);
  connected_ = true;
}

void Transmitter::on_connection_lost() {
  std::lock_guard lock(mutex_);
  connected_ = false;
  tx_source_name_.reset();
  // What the delay still holds was meant for the connection that is gone;
  // sent on the next one it would carry a transmission that one never started.
  delay_buffer_.clear();
  // Only an open transmission is marked; send sees the flag and begins again before its next
  // packet.
  if (is_transmitting_) restart_pending_ = true;
}

// Each begin takes a fresh start time and key and sets packet ids back to 0. tx_info_ keeps what
// tx_start said so that tx_end can repeat it.
void Transmitter::begin_locked(double t, const std::string& name) {
  start_time_ = t;
  start_time_key_ = unix_seconds_to_four_byte_key(t);
  packet_id_ = 0;
  tx_source_name_ = name;
  tx_info_ = TransmissionInfo{settings_.channel_id, kMemberId, settings_.client_random_id, name,
                              t, *start_time_key_};
  route_locked(t, to_wire_json(tx_start_message(tx_info_)));
}

void Transmitter::start(const std::string& source_name) {
  std::string shown_name;
  {
    std::lock_guard lock(mutex_);
    // A start while disconnected, already transmitting or released is ignored, so a second start
    // never sends a second tx_start.
    if (!connected_ || is_transmitting_ || released_) return;
    try {
      const double t = clock_.now();
      is_transmitting_ = true;
      restart_pending_ = false;
      // Name order: the argument, then the configured source_name, then the member id as text.
      // start("") with no configured name shows std::to_string(kMemberId).
      if (!source_name.empty()) {
        shown_name = source_name;
      } else if (Json configured = source_name_ ? source_name_() : Json(); !configured.is_null()) {
        shown_name = json_text(configured);
      } else {
        shown_name = std::to_string(kMemberId);
      }
      begin_locked(t, shown_name);
      LOG_INFO("Started transmission on channel {} with source {}", settings_.channel_id,
               shown_name);
    } catch (const std::exception& e) {
      LOG_EXCEPTION("Error starting transmission: {}", e.what());
      return;
    }
  }
  // Runs after the lock is released, so the page is never called while mutex_ is held.
  page_.updateTxRadioSenderName(settings_.channel_id, "TX: " + shown_name);
}

void Transmitter::stop() {
  {
    std::lock_guard lock(mutex_);
    // A stop with no open transmission does nothing, so repeated stops send a single tx_end.
    if (!is_transmitting_) return;
    try {
      is_transmitting_ = false;
      if (!connected_) {
        // The connection that carried its tx_start is gone and the server
        // ended it there; nothing is left to send.
        LOG_INFO("Ended transmission on channel {} while disconnected", settings_.channel_id);
      } else if (restart_pending_) {
        // Not yet started on this connection: no tx_end for a tx_start it never saw.
        LOG_INFO("Ended transmission on channel {} before it resumed on the new connection",
                 settings_.channel_id);
      } else {
        // tx_info_ is from the latest begin, so after a restart the tx_end carries the new start
        // time and key.
        const double t = clock_.now();
        route_locked(t, to_wire_json(tx_end_message(tx_info_, t)));
        LOG_INFO("Stopped transmission on channel {}", settings_.channel_id);
      }
      restart_pending_ = false;
      tx_source_name_.reset();
      start_time_.reset();
      start_time_key_.reset();
      packet_id_ = 0;
      call_.clear();
      if (encoder_) {
        try {
          // Opus carries state from frame to frame; the reset keeps the next transmission's first
          // frames free of this one's audio. A failed reset is only logged, and the stop still
          // completes.
          encoder_->reset();
          LOG_DEBUG("Reset Opus encoder state for channel {}", settings_.channel_id);
        } catch (const std::exception& e) {
          LOG_ERROR("Failed to reset Opus encoder for channel {}: {}", settings_.channel_id,
                    e.what());
        }
      }
    } catch (const std::exception& e) {
      LOG_ERROR("Error stopping transmission on channel {}: {}", settings_.channel_id, e.what());
      return;
    }
  }
  page_.updateAudioLevel(settings_.channel_id, "tx", 0);
  page_.updateTxRadioSenderName(settings_.channel_id, "");
}

void Transmitter::send(std::span<const std::int16_t> chunk, double send_time) {
  std::lock_guard lock(mutex_);
  // Dropped chunks are never encoded, so the encoder's state does not advance while nothing is
  // sent.
  if (!connected_ || !is_transmitting_) return;
  if (!encoder_) {
    LOG_WARNING("Channel {}: Encoder not available, cannot send audio packet.",
                settings_.channel_id);
    return;
  }
  try {
    if (restart_pending_) {
      // Started again on this connection, as a transmission of its own.
      encoder_->reset();
      // Reuses the name from the lost connection's tx_start, so the restarted transmission keeps
      // its source name.
      begin_locked(clock_.now(), tx_info_.source_name);
      restart_pending_ = false;
      LOG_INFO("Started transmission on channel {} with source {}", settings_.channel_id,
               tx_info_.source_name);
    }
    const auto opus = encoder_->encode(chunk);
    // packet_id_ is 64 bits, but the header keeps it modulo 65536: packet 65536 goes out with id
    // 0.
    auto packet = build_audio_packet(kMemberId, settings_.client_random_id,
                                     start_time_key_.value_or(0), packet_id_, opus);
    packet_id_ += 1;
    // The caller's send_time, not the clock, is recorded and also timestamps the packet in the
    // delay buffer.
    last_send_time_ = send_time;
    route_locked(send_time, std::move(packet));
    LOG_DEBUG("Sent audio packet {} for channel {}", packet_id_, settings_.channel_id);
  } catch (const std::exception& e) {
    // A failed encode (for example, a chunk length that is no Opus frame) loses the chunk;
    // packet_id_ is not advanced.
    LOG_EXCEPTION("Error sending packet: {}", e.what());
  }
}

void Transmitter::route_locked(double time, WireMessage message) {
  // Only the first entry into an empty buffer arms the timer; later entries are reached because
  // pump re-arms on the oldest one left.
  if (settings_.delay_seconds > 0) {
    const bool was_empty = delay_buffer_.size() == 0;
    delay_buffer_.append({time, std::move(message)});
    if (was_empty) arm_pump_locked(time);
  } else if (sink_) {
    sink_(std::move(message));
  }
}

// pump_armed_ allows one pending wait. It fires at oldest plus the delay: an entry at 100.0 with a
// 2.5 s delay fires at 102.5.
void Transmitter::arm_pump_locked(double oldest) {
  if (pump_armed_ || released_) return;
  pump_armed_ = true;
  pump_timer_->wait_until(oldest + settings_.delay_seconds, [this, owner = owner_](bool fired) {
    // If the owner is gone, the handler returns without touching this.
    auto hold = owner.lock();
    if (!hold) return;
    pump();
  });
}

void Transmitter::pump() {
  // Declared before the lock, so the taken entries are destroyed after mutex_ is released.
  std::vector<DelayBuffer::Entry> due;
  std::lock_guard lock(mutex_);
  // Cleared first so the arm_pump_locked call at the end can arm again.
  pump_armed_ = false;
  if (released_) return;
  try {
    delay_buffer_.take_due(clock_.now(), settings_.delay_seconds, due);
    for (auto& entry : due) {
      // An entry that falls due while the channel is not connected is dropped.
      if (connected_ && sink_) sink_(std::move(entry.message));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Error in delay buffer management: {}", e.what());
  }
  // Re-arms for the oldest remaining entry; an empty buffer leaves the timer idle until
  // route_locked adds a first entry.
  if (auto oldest = delay_buffer_.oldest_time()) arm_pump_locked(*oldest);
}

double Transmitter::last_send_time() const {
  std::lock_guard lock(mutex_);
  return last_send_time_;
}

bool Transmitter::has_encoder() const {
  std::lock_guard lock(mutex_);
  return encoder_ != nullptr;
}

// Afterwards start and the pump refuse, arm_pump_locked arms nothing, and with encoder_ gone send
// sends no packet.
void Transmitter::release() {
  std::lock_guard lock(mutex_);
  if (released_) return;
  released_ = true;
  pump_timer_->cancel();
  encoder_.reset();
  delay_buffer_.clear();
}

void Transmitter::add_state(Json& r) const {
  std::lock_guard lock(mutex_);
  r["is_transmitting"] = is_transmitting_.load();
  r["txSourceName"] = tx_source_name_ ? Json(*tx_source_name_) : Json();
  r["clientRandomId"] = settings_.client_random_id;
  r["start_time"] = start_time_ ? Json(*start_time_) : Json();
  r["start_time_key"] = start_time_key_ ? Json(*start_time_key_) : Json();
  r["packet_id"] = packet_id_;
  r["last_send_time"] = last_send_time_;
  r["encoder"] = nullptr;
  r["delay_seconds"] = settings_.delay_seconds;
  r["input_audio_sample_rate"] = settings_.sample_rate;
  // Truncated: a 0.5 s delay at 16000 Hz gives 8000 samples.
  r["delay_samples"] = static_cast<std::int64_t>(settings_.delay_seconds * settings_.sample_rate);
  r["delay_buffer"] = delay_buffer_.state();
}

}  // namespace vemo
