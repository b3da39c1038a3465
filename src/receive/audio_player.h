// One sender's playback: its Opus decoder, its output stream and the name its
// tx_start gave. Owned by the channel's receive path; used by one thread.
//
// With a jitter cushion (the channel's `rx_jitter_ms`) the first samples are
// preceded by that much silence, so packets that arrive up to that late still
// find audio queued in the stream; a gap in packet ids is filled with the
// decoder's loss concealment, and a packet older than one already played is
// dropped. Without one, packets play as they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "receive/opus_decoder.h"

namespace vemo {

class AudioPlayer {
 public:
  // `decoder` may be null (building it failed): the player then only reports
  // that it cannot decode.
  // Most packets concealed for one gap; a longer gap (a sender that started
  // over, say) plays on without filling.
  static constexpr int kMaxConcealed = 3;

  AudioPlayer(std::unique_ptr<OutputStream> stream, std::unique_ptr<OpusDecoder> decoder,
              int jitter_cushion_samples = 0)
      : stream_(std::move(stream)),
        decoder_(std::move(decoder)),
        cushion_samples_(jitter_cushion_samples > 0 ? jitter_cushion_samples : 0) {}

  bool has_decoder() const { return decoder_ != nullptr; }
  // Decodes one packet (requires has_decoder()). Throws on a bad packet.
  std::vector<std::int16_t> decode(std::span<const std::uint8_t> opus) { return decoder_->decode(opus); }
  // Notes the packet id about to be played: the number of packets missing just
  // before it that conceal() should fill (0 without a cushion), or none when
  // the packet is older than the last one played and must be dropped.
  std::optional<int> packets_missing(std::uint16_t packet_id);
  // Plays `count` frames of the decoder's loss concealment (requires
  // has_decoder()).
  void conceal(int count);
  // Blocks until the stream has taken the samples (the cushion first, on the
  // first write). Throws AudioError.
  void write(std::span<const std::int16_t> samples);

  // Stops the stream if active and closes it; the stream is released even
  // when that fails (the failure is rethrown). Idempotent.
  void close_stream();
  void release_decoder() { decoder_.reset(); }

  const std::string& rx_source_name() const { return rx_source_name_; }
  void set_rx_source_name(std::string name) { rx_source_name_ = std::move(name); }

 private:
  std::unique_ptr<OutputStream> stream_;
  std::unique_ptr<OpusDecoder> decoder_;
  std::string rx_source_name_;
  int cushion_samples_ = 0;
  bool written_ = false;
  std::optional<std::uint16_t> last_packet_id_;
};

}  // namespace vemo
