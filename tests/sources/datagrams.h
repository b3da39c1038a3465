// Builders of the datagrams the UDP inputs receive, and a loopback sender.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"

namespace vemo::test {

using Bytes = std::vector<std::uint8_t>;

// A sine of `frequency` Hz, `count` samples at `rate`.
inline std::vector<std::int16_t> tone(std::size_t count, int rate = 8000, double frequency = 440,
                                      double amplitude = 8000) {
  // Sample i is amplitude·sin(2π·frequency·i/rate), truncated toward zero; at 440 Hz and 8000 Hz
  // one period is about 18.2 samples.
  std::vector<std::int16_t> s(count);
  for (std::size_t i = 0; i < count; ++i) {
    s[i] = static_cast<std::int16_t>(
        amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return s;
}

// Layout: a 4-byte little-endian metadata length, then the metadata text, then the audio bytes
// unchanged; for example, 300 bytes of metadata give 0x2C 0x01 0x00 0x00.
inline Bytes simplestream(const std::string& metadata_text, std::span<const std::uint8_t> audio) {
  Bytes d;
  const auto n = static_cast<std::uint32_t>(metadata_text.size());
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  d.insert(d.end(), metadata_text.begin(), metadata_text.end());
  d.insert(d.end(), audio.begin(), audio.end());
  return d;
}

// Each sample is written as two little-endian bytes; for example, -2 becomes 0xFE then 0xFF. With
// no samples the datagram is metadata only.
inline Bytes simplestream(const Json& metadata, std::span<const std::int16_t> samples = {}) {
  Bytes audio;
  for (std::int16_t s : samples) {
    audio.push_back(static_cast<std::uint8_t>(s & 0xFF));
    audio.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xFF));
  }
  return simplestream(metadata.dump(), audio);
}

inline Bytes call_start(std::int64_t talkgroup, std::int64_t src) {
  return simplestream(Json{{"event", "call_start"}, {"talkgroup", talkgroup}, {"src", src}});
}
inline Bytes call_end(std::int64_t talkgroup) {
  return simplestream(Json{{"event", "call_end"}, {"talkgroup", talkgroup}});
}
// src defaults to -1 when the caller gives none.
inline Bytes audio_block(std::int64_t talkgroup, std::span<const std::int16_t> samples,
                         int rate = 8000, std::int64_t src = -1) {
  return simplestream(
      Json{{"event", "audio"}, {"talkgroup", talkgroup}, {"src", src}, {"audio_sample_rate", rate}},
      samples);
}

// The defaults yield a plain version-2 header with payload type 0, no CSRCs, no extension and no
// padding.
struct RtpOptions {
  int payload_type = 0;
  int csrc_count = 0;
  int extension_words = -1;  // -1: no extension header
  int padding = 0;           // bytes of padding, 0: none
  int version = 2;
};

inline Bytes rtp(std::span<const std::uint8_t> payload, RtpOptions o = {}) {
  // The first byte packs the version into the top two bits, 0x20 for padding, 0x10 for an
  // extension and the CSRC count in the low bits, so the defaults give 0x80. The header is the
  // fixed 12 bytes, with sequence number 1 and timestamp 160.
  Bytes d = {static_cast<std::uint8_t>(o.version << 6 | (o.padding ? 0x20 : 0) |
                                       (o.extension_words >= 0 ? 0x10 : 0) | o.csrc_count),
             static_cast<std::uint8_t>(o.payload_type),
             0,
             1,
             0,
             0,
             0,
             160,
             0x12,
             0x34,
             0x56,
             0x78};
  // Each CSRC entry takes 4 bytes.
  for (int i = 0; i < 4 * o.csrc_count; ++i) d.push_back(0xCC);
  if (o.extension_words >= 0) {
    // The extension header's length byte counts 32-bit words, and the body follows at 4 bytes per
    // word; extension_words = 0 gives a header with an empty body.
    d.insert(d.end(), {0xBE, 0xDE, 0, static_cast<std::uint8_t>(o.extension_words)});
    for (int i = 0; i < 4 * o.extension_words; ++i) d.push_back(0xEE);
  }
  d.insert(d.end(), payload.begin(), payload.end());
  // Padding is padding-1 zero bytes followed by one byte holding the count: padding = 4 appends 0,
  // 0, 0, 4, and padding = 1 appends only the count byte.
  for (int i = 1; i < o.padding; ++i) d.push_back(0);
  if (o.padding) d.push_back(static_cast<std::uint8_t>(o.padding));
  return d;
}

// Every payload byte has the same value.
inline Bytes mulaw_payload(std::size_t bytes) { return Bytes(bytes, 0x80); }

// A type-1 message: callstate 0 Progress, 1 Start, 2 Stop.
inline Bytes mindshare(int callstate, const std::string& ani, int ani_type = 5) {
  // The call state goes into the top two bits of the fourth byte (2 gives 0x83), the ANI type into
  // the fifth and the ANI length into the seventh, which holds one byte. The ANI text follows
  // these nine bytes, and the whole message is sent as RTP payload type 103.
  Bytes m = {1,
             0x12,
             0x30,
             static_cast<std::uint8_t>(callstate << 6 | 0x03),
             static_cast<std::uint8_t>(ani_type),
             9,
             static_cast<std::uint8_t>(ani.size()),
             7,
             0};
  m.insert(m.end(), ani.begin(), ani.end());
  return rtp(m, {.payload_type = 103});
}
// The talker record "id:target:squelch:key:alias".
inline std::string talker(const std::string& id, const std::string& alias) {
  // For example, talker("5", "Five") gives "5:2000:0:0:Five".
  return id + ":2000:0:0:" + alias;
}

// Sends datagrams to 127.0.0.1 from one socket.
class LoopbackSender {
 public:
  // The socket is never bound, so the source port is chosen at the first send and then stays the
  // same for every later send.
  LoopbackSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~LoopbackSender() { ::close(fd_); }
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;

  // Returns true only if sendto reports that the whole datagram was written.
  bool send(int port, std::span<const std::uint8_t> data, const char* address = "127.0.0.1") {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(data.size());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A UDP port that was free a moment ago (bound to port 0, then released) and
// that no earlier call in this process returned: the kernel may hand a released
// port out again at once, and a test that takes two ports needs two.
inline int free_udp_port() {
  // Both statics live for the whole process and are shared by every caller, so ports are never
  // handed out twice within one process.
  static std::mutex mutex;
  static std::set<int> handed_out;
  std::lock_guard lock(mutex);
  // The loop repeats until the kernel picks a port that is not yet in the set.
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding to port 0 lets the kernel choose a free port on any address.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // getsockname reads back the port the kernel chose; insert().second is false for a port
    // already handed out, which makes the loop try again.
    const int port = ntohs(a.sin_port);
    if (handed_out.insert(port).second) return port;
  }
}

}  // namespace vemo::test
