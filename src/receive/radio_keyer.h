// Keys a radio's push-to-talk while other members' audio plays: by a 1 kHz
// tone burst on the PTT stream ("Tone") or a CM108 GPIO pin ("GPIO"). The
// method and GPIO settings are read once, when the channel is built (a saved
// configuration rebuilds every channel).
//
// Threads: used by one thread at a time (the receive path's playback thread,
// then its closer); keyed() may be read from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "audio/audio_system.h"
#include "receive/gpio_keying.h"

namespace vemo {

class Hid;

enum class KeyingMethod { none, tone, gpio };

class RadioKeyer {
 public:
  // Opens the PTT stream: 16-bit, 2 channels, 16 kHz. Throws on failure.
  using ToneStreamOpener = std::function<std::unique_ptr<OutputStream>()>;

  // A "GPIO" record with missing or bad settings is logged once at ERROR and
  // keys nothing; the channel runs on.
  RadioKeyer(std::string channel_id, const Json& channel_record, Hid* hid,
             ToneStreamOpener open_tone_stream);

  KeyingMethod method() const { return method_; }
  bool keyed() const { return radio_ptt_status_.load(); }

  // Keys the radio for the audio that plays now. Tone: one 60 ms burst per call
  // (the write blocks while the stream is full). GPIO: the pin goes high when
  // the radio was not keyed. A failed tone write is thrown; the radio still
  // counts as keyed, so the next release is made.
  void key();
  // GPIO: the pin goes low (always). Tone: nothing is written. Then the radio
  // counts as released.
  void release();
  // Closes the PTT stream; true when there was one.
  bool close_tone_stream();

 private:
  std::string channel_id_;
  KeyingMethod method_ = KeyingMethod::none;
  std::optional<GpioSettings> gpio_;
  Hid* hid_;
  ToneStreamOpener open_tone_stream_;
  std::unique_ptr<OutputStream> tone_stream_;
  std::atomic<bool> radio_ptt_status_{false};
};

}  // namespace vemo
