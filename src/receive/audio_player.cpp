#include "receive/audio_player.h"

namespace vemo {

void AudioPlayer::close_stream() {
  auto stream = std::move(stream_);
  if (!stream) return;
  if (stream->is_active()) stream->stop();
  stream->close();
}

}  // namespace vemo
