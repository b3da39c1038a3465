/*
 * Decodes one RTP datagram into its header fields and a payload span, and expands mu-law payloads
 * to 16-bit samples by giving libsndfile a read-only virtual file over memory. parse_rtp_packet
 * only checks bounds and slices, so the returned payload points into the caller's buffer and lives
 * only as long as that buffer. mulaw_to_pcm stands alone: each call opens its own virtual file
 * over the payload and closes it before returning.
 */
#include "sources/rtp_packet.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vemo {
namespace {

constexpr std::size_t kFixedHeader = 12;

// Network byte order puts the most significant byte first, so bytes 0x12 0x34 give 0x1234.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// libsndfile reads the payload through these callbacks, straight from memory.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  // The read and seek cursor, kept within 0..bytes.size() by mem_seek and mem_read.
  sf_count_t position = 0;
};

sf_count_t mem_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(f->bytes.size());
  // SEEK_SET and any other whence count from 0. The result is clamped, so a seek to -5 lands on 0
  // and a seek past the end lands on the size; neither fails.
  sf_count_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? size : 0;
  f->position = std::clamp<sf_count_t>(base + offset, 0, size);
  return f->position;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(f->bytes.size());
  // Reads never pass the end. With 10 bytes, position 8 and count 5, n is 2; at the end n is 0.
  sf_count_t n = std::clamp<sf_count_t>(count, 0, size - f->position);
  std::memcpy(ptr, f->bytes.data() + f->position, static_cast<std::size_t>(n));
  f->position += n;
  return n;
}
// The file is opened for reading only, so a write takes nothing.
sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->position; }

}  // namespace

RtpPacket parse_rtp_packet(std::span<const std::uint8_t> data) {
  if (data.size() < kFixedHeader) throw std::runtime_error("RTP packet shorter than its header");
  // The version is the top two bits of the first byte.
  const int version = data[0] >> 6;
  if (version != 2) throw std::runtime_error("RTP version " + std::to_string(version) + ", not 2");
  const bool padding = (data[0] & 0x20) != 0;
  const bool extension = (data[0] & 0x10) != 0;
  // The low four bits count the 4-byte CSRC identifiers after the fixed header.
  const std::size_t csrc_count = data[0] & 0x0F;

  RtpPacket packet;
  packet.marker = (data[1] & 0x80) != 0;
  packet.payload_type = data[1] & 0x7F;
  packet.sequence_number = be16(&data[2]);
  packet.timestamp = be32(&data[4]);
  packet.ssrc = be32(&data[8]);

  // For example, 2 CSRCs move the payload (or the extension) to byte 20. The CSRC values are
  // skipped, not kept.
  std::size_t offset = kFixedHeader + 4 * csrc_count;
  if (offset > data.size()) throw std::runtime_error("RTP CSRC list runs past the packet");
  if (extension) {
    if (offset + 4 > data.size())
      throw std::runtime_error("RTP extension header runs past the packet");
    // The extension's second 16-bit word gives its length in 32-bit words, without its own 4-byte
    // header. A length of 3 therefore skips 16 bytes.
    const std::size_t words = be16(&data[offset + 2]);
    offset += 4 + 4 * words;
    if (offset > data.size()) throw std::runtime_error("RTP extension runs past the packet");
  }
  std::size_t end = data.size();
  if (padding) {
    // The last byte counts the padding bytes, itself included. A count of zero, or one larger than
    // what follows the headers, is rejected. A 30-byte packet with offset 12 and last byte 4
    // leaves a 14-byte payload.
    const std::size_t count = data.back();
    if (count == 0 || count > end - offset)
      throw std::runtime_error("RTP padding count is invalid");
    end -= count;
  }
  // The payload is a view into `data`, not a copy.
  packet.payload = data.subspan(offset, end - offset);
  return packet;
}

std::vector<std::int16_t> mulaw_to_pcm(std::span<const std::uint8_t> payload) {
  // An empty payload gives no samples, and libsndfile is never opened for it.
  if (payload.empty()) return {};
  MemoryFile file{payload};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  // A raw file has no header, so the rate, channel count and encoding must be set before the open.
  info.format = SF_FORMAT_RAW | SF_FORMAT_ULAW;
  // The unique_ptr calls sf_close on every exit path, the throws below included.
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> sf(sf_open_virtual(&io, SFM_READ, &info, &file),
                                                 sf_close);
  if (!sf) throw std::runtime_error("mu-law expansion failed: cannot open the payload");
  // Each mu-law byte becomes one sample, so the payload size is the most frames a read can give.
  // The resize trims the vector to the frames actually read.
  std::vector<std::int16_t> samples(payload.size());
  const sf_count_t n =
      sf_readf_short(sf.get(), samples.data(), static_cast<sf_count_t>(samples.size()));
  if (n < 0) throw std::runtime_error("mu-law expansion failed");
  samples.resize(static_cast<std::size_t>(n));
  return samples;
}

}  // namespace vemo
