// What the UDP listener manager needs of an input that listens on its ports.
// The UDP inputs implement it. Listeners are held as shared pointers, so a
// handler that is running when its input removes itself finishes on a live
// object.
#pragma once

#include <cstdint>
#include <span>

namespace vemo {

class UdpListener {
 public:
  virtual ~UdpListener() = default;
  // A datagram that passed arbitration on `port`; runs on the registration's
  // executor. Failures reach the manager, which logs them.
  virtual void on_datagram(int port, std::span<const std::uint8_t> data) = 0;
  // No datagram has reached this listener on `port` for more than 0.5 s.
  // Called once per silence, on the registration's executor.
  virtual void on_silence(int port) {}
};

}  // namespace vemo
