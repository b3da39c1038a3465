// One sender's playback: its Opus decoder, its output stream and the name its
// tx_start gave. Owned by the channel's receive path; used by one thread.
#pragma once

#include <cstdint>
#include <memory>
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
  AudioPlayer(std::unique_ptr<OutputStream> stream, std::unique_ptr<OpusDecoder> decoder)
      : stream_(std::move(stream)), decoder_(std::move(decoder)) {}

  bool has_decoder() const { return decoder_ != nullptr; }
  // Decodes one packet (requires has_decoder()). Throws on a bad packet.
  std::vector<std::int16_t> decode(std::span<const std::uint8_t> opus) { return decoder_->decode(opus); }
  // Blocks until the stream has taken the samples. Throws AudioError.
  void write(std::span<const std::int16_t> samples) {
    if (stream_) stream_->write(samples);
  }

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
};

}  // namespace vemo
