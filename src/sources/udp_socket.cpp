/*
 * Wraps a blocking IPv4 UDP socket over POSIX calls. The constructor binds it; receive reads one
 * datagram and reports data, a timeout or an error in a Received value rather than throwing. wake
 * and close let another thread end a blocked receive and release the descriptor, with fd_mutex_
 * guarding fd_ between the two.
 */
#include "sources/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vemo {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

in_addr parse_ipv4(const std::string& text) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: '" + text + "'");
  }
  return addr;
}

}  // namespace

UdpSocket::UdpSocket(const std::string& bind_address, int port) {
  // Port 0 is accepted and lets the system choose one, which local_port then reports.
  if (port < 0 || port > 65535) {
    throw std::invalid_argument("UDP port out of range: " + std::to_string(port));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr = parse_ipv4(bind_address);

  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno("socket");
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because ::close may overwrite it.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(err, std::system_category(),
                            "bind " + bind_address + ":" + std::to_string(port));
  }
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::join_multicast(const std::string& group, const std::string& interface_address) {
  ip_mreq request{};
  request.imr_multiaddr = parse_ipv4(group);
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (interface_address != "0.0.0.0") request.imr_interface = parse_ipv4(interface_address);
  if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    throw_errno("IP_ADD_MEMBERSHIP " + group);
  }
}

void UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) {
  timeval tv{};
  // Splits microseconds into seconds and remainder: 1'500'000 becomes 1 s and 500000 µs. A zero
  // timeout makes SO_RCVTIMEO wait without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    throw_errno("SO_RCVTIMEO");
  }
}

UdpSocket::Received UdpSocket::receive(std::span<std::uint8_t> buffer) {
  Received r;
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
  if (n < 0) {
    // EAGAIN and EWOULDBLOCK are what an expired SO_RCVTIMEO gives; an interrupted call is
    // reported the same way.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      r.status = Status::kTimeout;
    } else {
      r.status = Status::kError;
      r.error = std::system_category().message(errno);
    }
    return r;
  }
  // recvfrom truncates a datagram longer than the buffer, so size is the number of bytes stored.
  // The sender is formatted as address:port.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  r.status = Status::kData;
  r.size = static_cast<std::size_t>(n);
  r.sender = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
  return r;
}

void UdpSocket::wake() {
  // On an unconnected UDP socket this reports ENOTCONN but still ends a
  // blocked recvfrom, which is all that is wanted here.
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void UdpSocket::close() {
  int fd;
  {
    std::lock_guard lock(fd_mutex_);
    if (fd_ < 0) return;
    fd = fd_;
    fd_ = -1;
  }
  // fd_ is already -1 when close fails, so a later close returns at once.
  if (::close(fd) != 0) throw_errno("close");
}

int UdpSocket::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Returns -1 when getsockname fails, as after close.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

}  // namespace vemo
