// The channel state record the page is given: every field of the channel by
// name, plain values as they stand and everything else (streams, threads,
// codec state) as null.
#include "base/config_store.h"
#include "channel/channel.h"

namespace vemo {

Json Channel::state_record() const {
  Json r = Json::object();
  r["channel_id"] = channel_id_;
  r["config"] = ctx_.config.channel_record(channel_id_);
  {
    std::lock_guard lock(info_mutex_);
    r["name"] = name_;
    r["description"] = description_;
    r["connect_attempts"] = connect_attempts_;
    r["last_error"] = last_error_.empty() ? Json() : Json(last_error_);
  }
  r["active"] = active_.load();
  r["connected"] = connected();
  r["shutdown"] = shutdown_.load();
  r["server_ptt_status"] = server_ptt_status_.load();
  r["radio_ptt_status"] = false;  // the receive path, when there is one, says otherwise
  if (transmitter_) transmitter_->add_state(r);
  r["quiet_samples"] = 0;
  r["vox_threshold"] = vox_threshold_;
  r["ptt_method"] = ptt_method_ ? Json(*ptt_method_) : Json();
  r["gui_update_counter"] = 0;
  r["scannerInfo"] = nullptr;
  auto tg = call_state_.current_talkgroup();
  auto src = call_state_.current_source();
  r["current_talkgroup"] = tg ? Json(*tg) : Json();
  r["current_source"] = src ? Json(*src) : Json();
  r["last_active_time"] = 0;
  r["scan_mode"] = nullptr;
  r["ani_dict"] = Json::object();
  r["overflow_count"] = 0;
  r["last_gui_update"] = level_throttle_.last_gui_update();
  r["MIN_SEND_INTERVAL"] = 0.04;
  r["MAX_QUEUE_SIZE"] = 100;
  r["GUI_UPDATE_INTERVAL"] = LevelThrottle::kGuiUpdateInterval;
  r["AUDIO_TIMEOUT"] = 0.75;
  if (auto level = level_throttle_.last_gui_level()) r["_last_gui_level"] = *level;
  for (const char* k : {"p", "stream", "connection", "sio", "ser", "ptt_stream", "ptt_p",
                        "uniden_thread", "audio_queue", "udp_manager", "ws_thread",
                        "capture_thread", "transmit_thread", "delay_buffer_thread",
                        "timeout_thread", "rtp_pcm_buffer"}) {
    r[k] = nullptr;
  }
  // The input overrides the fields it keeps (quiet_samples, scan_mode, ani_dict, ...).
  if (input_) input_->add_state(r);
  if (receive_) receive_->add_state(r);
  return r;
}

}  // namespace vemo
