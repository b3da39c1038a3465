// What the UDP listener manager needs of a channel that listens on its ports.
// Channel implements it. Listeners are held as shared pointers, so a handler
// that is running when the channel removes itself finishes on a live object.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/json.h"
#include "channel/channel_ops.h"

namespace vemo {

class UdpListener {
 public:
  virtual ~UdpListener() = default;
  virtual const std::string& channel_id() const = 0;
  // Live copy of the channel's configured input_device (scan_mode, radio_channels).
  virtual Json input_device() const = 0;
  virtual CallState& call_state() = 0;
  virtual bool is_transmitting() const = 0;
  virtual void stop_transmission() = 0;
  virtual void handle_trunk_recorder_audio(std::span<const std::uint8_t> data) = 0;
  virtual void handle_rtp_audio(std::span<const std::uint8_t> data,
                                const std::string& radio_channel_name) = 0;
};

}  // namespace vemo
