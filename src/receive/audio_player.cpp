/*
 * Plays one sender's audio. packets_missing follows packet ids to decide what to drop and what gap
 * to fill, conceal fills that gap from the decoder, and write puts the cushion's silence before
 * the first samples.
 */
#include "receive/audio_player.h"

#include <utility>

namespace vemo {

std::optional<int> AudioPlayer::packets_missing(std::uint16_t packet_id) {
  if (cushion_samples_ == 0) return 0;
  const auto previous = std::exchange(last_packet_id_, packet_id);
  if (!previous) return 0;
  // Ids wrap at 65536: a step of more than half the range is a step back.
  const auto step = static_cast<std::uint16_t>(packet_id - *previous);
  // For example, last id 65535 and new id 2 give step 3, so two packets are missing; last 5 and
  // new 3 give step 65534, so the packet is dropped and the last id is kept.
  if (step == 0 || step >= 0x8000) {
    last_packet_id_ = previous;
    return std::nullopt;
  }
  const int missing = step - 1;
  return missing <= kMaxConcealed ? missing : 0;
}

void AudioPlayer::conceal(int count) {
  for (int i = 0; i < count; ++i) write(decoder_->decode({}));
}

void AudioPlayer::write(std::span<const std::int16_t> samples) {
  if (!stream_) return;
  if (!written_) {
    written_ = true;
    if (cushion_samples_ > 0) stream_->write(std::vector<std::int16_t>(cushion_samples_, 0));
  }
  stream_->write(samples);
}

void AudioPlayer::close_stream() {
  auto stream = std::move(stream_);
  if (!stream) return;
  if (stream->is_active()) stream->stop();
  stream->close();
}

}  // namespace vemo
