// One bound IPv4 UDP socket (POSIX), owned by the receive thread of its port.
// wake() and the accessors may be called from any thread; receive() and
// close() only from the owning thread (or after it has been joined).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace vemo {

class UdpSocket {
 public:
  enum class Status { kData, kTimeout, kError };
  struct Received {
    Status status = Status::kTimeout;
    std::size_t size = 0;  // bytes stored in the buffer (a longer datagram is cut)
    std::string sender;    // "address:port" of a datagram
    std::string error;     // text of a failed receive
  };

  // Creates the socket and binds it without address reuse, so a port held by
  // another socket fails here. Throws std::system_error or std::invalid_argument.
  UdpSocket(const std::string& bind_address, int port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // IP_ADD_MEMBERSHIP of `group` on the interface with address `interface_address`
  // ("0.0.0.0" means any interface). Throws on failure.
  void join_multicast(const std::string& group, const std::string& interface_address);
  void set_receive_timeout(std::chrono::microseconds timeout);

  // Waits for one datagram, at most the receive time-out.
  Received receive(std::span<std::uint8_t> buffer);

  // Makes a pending or later receive() return at once; the port stays bound
  // until close().
  void wake();
  // Releases the descriptor; throws std::system_error when the close fails.
  // Safe to call twice.
  void close();

  int local_port() const;

 private:
  // fd_ changes only on the owning thread, under fd_mutex_, so that wake() from
  // another thread never reaches a descriptor that was closed and reused.
  mutable std::mutex fd_mutex_;
  int fd_ = -1;
};

}  // namespace vemo
