// What an audio source may do with its channel. Channel implements it; source
// tests use a fake. Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vemo {

// The call a UDP source follows. stop_transmission() clears it; the UDP
// silence rule and the receive time-out clear parts of it too.
class CallState {
 public:
  std::optional<std::int64_t> current_talkgroup() const {
    std::lock_guard l(mutex_);
    return current_talkgroup_;
  }
  void set_current_talkgroup(std::optional<std::int64_t> tg) {
    std::lock_guard l(mutex_);
    current_talkgroup_ = tg;
  }
  std::optional<std::string> current_source() const {
    std::lock_guard l(mutex_);
    return current_source_;
  }
  void set_current_source(std::optional<std::string> s) {
    std::lock_guard l(mutex_);
    current_source_ = std::move(s);
  }
  void clear() {
    std::lock_guard l(mutex_);
    current_talkgroup_.reset();
    current_source_.reset();
  }

 private:
  mutable std::mutex mutex_;  // guards both fields
  std::optional<std::int64_t> current_talkgroup_;
  std::optional<std::string> current_source_;
};

class ChannelOps {
 public:
  virtual ~ChannelOps() = default;

  virtual const std::string& channel_id() const = 0;
  // Live copies from the shared configuration record of this channel.
  virtual Json config_value(const std::string& key) const = 0;
  virtual Json input_device() const = 0;

  virtual bool connected() const = 0;
  virtual bool is_transmitting() const = 0;
  // The page's push-to-talk (or floor) flag.
  virtual bool server_ptt_status() const = 0;
  // send_time of the last packet sent (0 before the first).
  virtual double last_send_time() const = 0;

  // Transmission control. Safe against concurrent callers.
  virtual void start_transmission(const std::string& source_name = "") = 0;
  virtual void stop_transmission() = 0;
  // One chunk of 16-bit mono samples at the channel's input rate.
  virtual void send_audio_packet(std::span<const std::int16_t> chunk, double send_time) = 0;

  // Throttled level report to the page ("tx" or "rx", UI level 0-100).
  virtual void update_gui_level(std::string_view tx_rx, double level) = 0;

  virtual CallState& call_state() = 0;
  // Seconds since the epoch.
  virtual double now() const = 0;
};

}  // namespace vemo
