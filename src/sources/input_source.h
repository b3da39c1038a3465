// A channel's audio input: a sound card, a simplestream feed or an RTP feed.
// Built with the channel (it opens the stream or registers the UDP ports then)
// and released by close() during the channel's cleanup.
//
// Threads: capture_loop and transmit_loop run on the channel's worker threads
// of one connection and return when their stop token is set or the channel is
// no longer connected. The datagram handlers run on UDP receive threads.
// add_state may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "app/json.h"

namespace vemo {

// The input_device names that select the UDP inputs instead of a sound card.
inline constexpr const char* kTrunkRecorderName = "trunk-recorder simplestream via UDP";
inline constexpr const char* kMindshareName = "Mindshare RTP via UDP";

class InputSource {
 public:
  virtual ~InputSource() = default;

  // Sample rate of the audio this input hands to the channel (and its encoder).
  virtual int sample_rate() const = 0;

  // Sound-card inputs run a capture thread and a transmit thread per connection.
  virtual bool has_capture() const { return false; }
  virtual void capture_loop(std::stop_token stop) {}
  virtual void transmit_loop(std::stop_token stop) {}

  // Datagrams of the UDP inputs.
  virtual void handle_trunk_recorder_audio(std::span<const std::uint8_t> data) {}
  virtual void handle_rtp_audio(std::span<const std::uint8_t> data,
                                const std::string& radio_channel_name) {}

  // Sends the audio an input still holds for the running transmission (padded
  // to a frame length the encoder takes), or drops it when none runs. The
  // channel calls it at the start of stop_transmission(), before taking its
  // transmission lock, so that the end of a call loses no audio.
  virtual void flush_pending_audio() {}

  // Adds this input's fields to the channel state record shown to the page.
  virtual void add_state(Json& record) const {}

  // Releases streams or UDP registrations and drains queues; logs each step.
  // Safe to call twice.
  virtual void close() {}
};

}  // namespace vemo
