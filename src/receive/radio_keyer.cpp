/*
 * Chooses the keying method from the channel record's ptt_method and carries it out. key() sets
 * the shared keyed flag, then raises the GPIO pin when the radio goes from unkeyed to keyed, or
 * writes one tone burst on a stream that the injected opener opens on first use. release() lowers
 * the pin and clears the flag, and close_tone_stream() stops and closes the stream if one was
 * opened.
 */
#include "receive/radio_keyer.h"

#include <variant>

#include "base/logging.h"
#include "receive/ptt_tone.h"

namespace vemo {

RadioKeyer::RadioKeyer(std::string channel_id, const Json& channel_record, Hid* hid,
                       ToneStreamOpener open_tone_stream)
    : channel_id_(std::move(channel_id)), hid_(hid), open_tone_stream_(std::move(open_tone_stream)) {
  // A record that is not an object, or a ptt_method other than the text "Tone" or "GPIO", leaves
  // the method none.
  auto method = channel_record.is_object() ? channel_record.find("ptt_method") : channel_record.end();
  if (!channel_record.is_object() || method == channel_record.end() || !method->is_string()) return;
  if (*method == "Tone") {
    method_ = KeyingMethod::tone;
  } else if (*method == "GPIO") {
    auto settings = read_gpio_settings(channel_record);
    if (auto* reason = std::get_if<std::string>(&settings)) {
      LOG_ERROR("Channel {}: GPIO keying is off: {} in radio_data_connection", channel_id_, *reason);
      return;
    }
    gpio_ = std::get<GpioSettings>(settings);
    method_ = KeyingMethod::gpio;
  }
}

void RadioKeyer::key() {
  // exchange returns the previous flag, so only the first key() of a transmission raises the pin
  // or opens the stream.
  const bool was_keyed = radio_ptt_status_.exchange(true);
  if (method_ == KeyingMethod::gpio) {
    if (!was_keyed) set_gpio_pin(hid_, gpio_->vid, gpio_->pid, gpio_->ptt_pin, 1);
  } else if (method_ == KeyingMethod::tone) {
    if (!tone_stream_) {
      if (was_keyed) return;  // the open failed for this transmission; the next one tries again
      tone_stream_ = open_tone_stream_();
    }
    static const std::vector<std::int16_t> tone = generate_sine_wave_1khz_60ms();
    try {
      tone_stream_->write(tone);
    } catch (...) {
      tone_stream_.reset();  // a broken stream is opened afresh by the next transmission
      throw;
    }
  }
}

void RadioKeyer::release() {
  if (method_ == KeyingMethod::gpio) set_gpio_pin(hid_, gpio_->vid, gpio_->pid, gpio_->ptt_pin, 0);
  radio_ptt_status_.store(false);
}

bool RadioKeyer::close_tone_stream() {
  auto stream = std::move(tone_stream_);
  if (!stream) return false;
  if (stream->is_active()) stream->stop();
  stream->close();
  return true;
}

}  // namespace vemo
