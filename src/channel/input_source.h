// A channel's audio input: a sound card, a simplestream feed or an RTP feed.
// Built with the channel (it opens the stream or registers its UDP ports
// then) and released by close() during the channel's cleanup.
//
// Threads: capture_loop and transmit_loop run on the channel's worker threads
// of one connection and return when their stop token is set or the channel is
// no longer connected. UDP inputs receive their datagrams on the channel's
// strand. add_state may be called from any thread.
#pragma once

#include <stop_token>

#include "base/json.h"

namespace vemo {

// The input_device names that select the UDP inputs instead of a sound card.
inline constexpr const char* kTrunkRecorderName = "trunk-recorder simplestream via UDP";
inline constexpr const char* kMindshareName = "Mindshare RTP via UDP";

// True for the input_device names of the UDP inputs (8 kHz feeds).
inline bool is_udp_input_name(const Json& name) {
  return name == kTrunkRecorderName || name == kMindshareName;
}

class InputSource {
 public:
  virtual ~InputSource() = default;

  // Sound-card inputs run a capture thread and a transmit thread per connection.
  virtual bool has_capture() const { return false; }
  virtual void capture_loop(std::stop_token stop) {}
  virtual void transmit_loop(std::stop_token stop) {}

  // The channel's connection opened (after the login) or dropped; on the
  // channel's strand. A scanner-gated input links its scanner while open.
  virtual void on_connection_open() {}
  virtual void on_connection_lost() {}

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
