/*
 * Runs the Uniden transmit loop. Each pass takes at most one audio chunk and lets the scanner's
 * status decide whether the transmission starts, continues or ends. sending_ is the loop's own
 * record of an open transmission: it is set after begin_or_resume and cleared only by
 * end_transmission, which also blanks the page's sender name and level.
 */
#include "sources/uniden_loop.h"

#include <chrono>

#include "base/logging.h"
#include "base/page_link.h"
#include "base/stop_wait.h"
#include "channel/channel_ops.h"

namespace vemo {

using namespace std::chrono_literals;

UnidenLoop::UnidenLoop(ChannelOps& ch, BoundedQueue<AudioItem>& queue,
                       const ScannerStatusSource* scanner, PageLink& page, Pause pause)
    : ch_(ch), queue_(queue), scanner_(scanner), page_(page), pause_(std::move(pause)) {
  // Without an injected pause, the loop waits on the stop token, so a stop request cuts a wait
  // short.
  if (!pause_) {
    pause_ = [](std::stop_token stop, double seconds) {
      wait_for_stop(stop, std::chrono::duration<double>(seconds));
    };
  }
}

void UnidenLoop::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      pass(stop);
    } catch (const std::exception& e) {
      LOG_ERROR("Error in uniden loop: {}", e.what());
      // A short pause after an error keeps a repeatedly failing pass from spinning.
      pause_(stop, 0.1);
    }
  }
  LOG_INFO("Uniden loop ended");
  if (sending_) end_transmission();
}

void UnidenLoop::pass(std::stop_token stop) {
  std::optional<AudioItem> item = queue_.pop_for(100ms, stop);
  if (!item) {
    // No audio, but a status that went muted or stale still ends the
    // transmission: it must not stay open on the last "Unmute".
    if (sending_ && !scanner_unmuted(scanner_ ? scanner_->current_status().get() : nullptr)) {
      end_transmission();
    }
    return;
  }
  // Keeps chunks at least MIN_SEND_INTERVAL apart, measured from the channel's last send.
  double since_last = ch_.now() - ch_.last_send_time();
  if (since_last < SoundCardInput::MIN_SEND_INTERVAL) {
    pause_(stop, SoundCardInput::MIN_SEND_INTERVAL - since_last);
  }
  std::shared_ptr<const ScannerStatus> status = scanner_ ? scanner_->current_status() : nullptr;
  if (!scanner_unmuted(status.get())) {
    if (sending_) end_transmission();
    return;
  }
  // Called on every unmuted pass; it returns early while the channel transmits or is disconnected.
  begin_or_resume(*status);
  sending_ = true;
  // A chunk is sent only while the channel transmits, so one taken while disconnected is dropped.
  if (ch_.is_transmitting()) {
    ch_.send_audio_packet(item->samples, ch_.now());
    ch_.update_gui_level("tx", item->level);
  }
}

void UnidenLoop::begin_or_resume(const ScannerStatus& status) {
  if (ch_.is_transmitting() || !ch_.connected()) return;
  Json rdc = ch_.config_value("radio_data_connection");
  Json params = rdc.is_object() ? rdc.value("params", Json()) : Json();
  std::string name = scanner_source_name(params, status);
  ch_.start_transmission(name);
  page_.updateTxRadioSenderName(ch_.channel_id(), "TX: " + name);
}

void UnidenLoop::end_transmission() {
  sending_ = false;
  ch_.stop_transmission();
  page_.updateTxRadioSenderName(ch_.channel_id(), "");
  page_.updateAudioLevel(ch_.channel_id(), "tx", 0);
}

}  // namespace vemo
