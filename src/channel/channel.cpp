#include "channel/channel.h"

#include <random>

#include "app/config_store.h"
#include "app/logging.h"
#include "app/page_link.h"
#include "app/stop_wait.h"
#include "channel/messages.h"
#include "channel/server_connection.h"

namespace vemo {
namespace {

double as_seconds(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

}  // namespace

std::shared_ptr<Channel> Channel::create(std::string channel_id, AppContext& ctx,
                                         InputFactory factory) {
  std::shared_ptr<Channel> channel(new Channel(std::move(channel_id), ctx));
  channel->start(std::move(factory));
  return channel;
}

Channel::Channel(std::string channel_id, AppContext& ctx)
    : channel_id_(std::move(channel_id)), ctx_(ctx) {
  LOG_INFO("Initializing channel {}", channel_id_);
  Json record = ctx_.config.channel_record(channel_id_);
  if (!record.is_object()) throw std::runtime_error("channel " + channel_id_ + " has no record");
  auto device = record.find("input_device");
  if (device == record.end() || !device->is_object() || !device->contains("name")) {
    throw std::runtime_error("channel " + channel_id_ + " has no input_device name");
  }
  const Json& device_name = (*device)["name"];
  bool udp_input = device_name == kTrunkRecorderName || device_name == kMindshareName;
  input_audio_sample_rate_ = udp_input ? 8000 : kRate;
  delay_seconds_ = as_seconds(record.value("delay_seconds", Json(0)));
  if (record.contains("ptt_method") && record["ptt_method"].is_string()) {
    ptt_method_ = record["ptt_method"].get<std::string>();
  }
  const Json& threshold = record.value("audio_threshold", Json(0));
  vox_threshold_ = threshold.is_number() ? threshold.get<int>() : 0;

  try {
    encoder_ = std::make_unique<OpusEncoder>(input_audio_sample_rate_);
    LOG_INFO("Opus encoder ready for channel {}", channel_id_);
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Failed to create Opus encoder for channel {}: {}", channel_id_, e.what());
  }
  std::random_device rd;
  client_random_id_ = std::uniform_int_distribution<int>(0, 65534)(rd);
}

void Channel::start(InputFactory factory) {
  input_ = factory(*this, shared_from_this(), ctx_);
  datagram_input_ = input_.get();
  ws_thread_ = std::jthread([this](std::stop_token stop) { connection_loop(stop); });
  active_ = true;
}

Channel::~Channel() { cleanup(); }

Json Channel::config_value(const std::string& key) const {
  return ctx_.config.channel_value(channel_id_, key);
}

Json Channel::input_device() const { return config_value("input_device"); }

double Channel::last_send_time() const {
  std::lock_guard lock(tx_mutex_);
  return last_send_time_;
}

double Channel::now() const { return ctx_.clock.now(); }

void Channel::set_name_and_description(std::string name, std::string description) {
  std::lock_guard lock(info_mutex_);
  name_ = std::move(name);
  description_ = std::move(description);
}

std::string Channel::name() const {
  std::lock_guard lock(info_mutex_);
  return name_;
}

std::string Channel::connection_name() const {
  std::lock_guard lock(connection_mutex_);
  return connection_ ? "<connection " + connection_->url() + ">" : "<no connection>";
}

void Channel::connection_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ConnectionParams params;
    params.host = ctx_.endpoints.audio_server_url;
    params.port = static_cast<std::uint16_t>(ctx_.endpoints.audio_server_port);
    params.target = "/" + channel_id_;
    params.api_key = ctx_.config.api_key().value_or("");
    ConnectionHandlers handlers;
    handlers.on_open = [this] { on_open(); };
    handlers.on_text = [this](const std::string& text) { on_message_text(text); };
    handlers.on_binary = [this](std::span<const std::uint8_t> data) { on_message_binary(data); };
    handlers.on_error = [this](const std::string& error) { on_error(error); };
    handlers.on_close = [this](int code, const std::string& reason) { on_close(code, reason); };
    auto connection = std::make_shared<ServerConnection>(std::move(params), std::move(handlers));
    {
      std::lock_guard lock(connection_mutex_);
      if (stop.stop_requested()) break;
      connection_ = connection;
    }
    LOG_DEBUG("Connecting to {}", connection->url());
    connection->run();
    // The workers of this connection end with it, before the next one opens.
    stop_audio_threads();
    if (wait_for_stop(stop, ctx_.reconnect_delay)) break;
    {
      std::lock_guard lock(connection_mutex_);
      if (!connection_) break;  // cleared by cleanup()
      connection_.reset();
    }
    LOG_INFO("attempting to reconnect after on_close");
    connected_ = false;
  }
  shutdown_ = true;
}

void Channel::on_open() {
  LOG_INFO("Opened connection {} for channel {}", connection_name(), channel_id_);
  // The login is queued before the channel counts as connected: a transmission
  // started on another thread as soon as connected() holds must follow it.
  login();
  connected_ = true;
  shutdown_ = false;
  disable_radio_ptt();
  start_audio_threads();
}

void Channel::login() {
  // The login goes out on this channel's own connection: at start-up the
  // connection usually opens before the registry holds the channel.
  std::shared_ptr<ServerConnection> connection;
  {
    std::lock_guard lock(connection_mutex_);
    connection = connection_;
  }
  if (!connection) return;
  std::string api_key = ctx_.config.api_key().value_or("");
  LOG_INFO("sending login message for {}", channel_id_);
  Json message = login_message(api_key);
  Json shown = message;
  shown["api_key"] = "********";
  LOG_DEBUG("Sending login: {}", to_wire_json(shown));
  connection->send_text(to_wire_json(message));
}

void Channel::on_message_text(const std::string& text) {
  try {
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) return;
    LOG_INFO("Received JSON message: {}", message.dump(-1, ' ', true, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Error in on_message: {}", e.what());
  }
}

void Channel::on_message_binary(std::span<const std::uint8_t>) {
  // Received audio is played only with the receive switch, which this build
  // does not offer yet; other senders' packets are ignored.
}

void Channel::mark_disconnected() {
  connected_ = false;
  {
    std::lock_guard lock(tx_mutex_);
    tx_source_name_.reset();
  }
  disable_radio_ptt();
  ctx_.page.updateAudioLevel(channel_id_, "rx", 0);
}

void Channel::on_error(const std::string& error) {
  LOG_ERROR("WebSocket error on channel {}: {}", channel_id_, error);
  mark_disconnected();
}

void Channel::on_close(int code, const std::string& reason) {
  LOG_INFO("### closed ### {} on channel {}", connection_name(), channel_id_);
  mark_disconnected();
}

void Channel::disable_radio_ptt() { radio_ptt_status_ = false; }

void Channel::start_audio_threads() {
  std::lock_guard lock(workers_mutex_);
  if (cleaned_up_) return;
  workers_stop_ = std::stop_source();
  auto finish = [this] {
    // Either loop's end ends the whole set.
    shutdown_ = true;
    workers_stop_.request_stop();
  };
  if (input_ && input_->has_capture()) {
    workers_.emplace_back([this, finish, token = workers_stop_.get_token()] {
      try {
        input_->capture_loop(token);
      } catch (const std::exception& e) {
        LOG_EXCEPTION("Capture loop of channel {} failed: {}", channel_id_, e.what());
      }
      finish();
    });
    workers_.emplace_back([this, finish, token = workers_stop_.get_token()] {
      try {
        input_->transmit_loop(token);
      } catch (const std::exception& e) {
        LOG_EXCEPTION("Transmit loop of channel {} failed: {}", channel_id_, e.what());
      }
      finish();
    });
  }
  if (delay_seconds_ > 0) {
    workers_.emplace_back(
        [this, token = workers_stop_.get_token()] { manage_delay_buffer(token); });
  }
}

void Channel::stop_audio_threads() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers_stop_.request_stop();
    workers.swap(workers_);
  }
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
}

void Channel::send_now(DelayBuffer::Kind kind, std::string payload) {
  std::shared_ptr<ServerConnection> connection;
  {
    std::lock_guard lock(connection_mutex_);
    connection = connection_;
  }
  if (!connection) return;
  if (kind == DelayBuffer::Kind::kString) {
    connection->send_text(std::move(payload));
  } else {
    connection->send_binary(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  }
}

void Channel::manage_delay_buffer(std::stop_token stop) {
  while (!stop.stop_requested() && !shutdown_) {
    try {
      for (auto& entry : delay_buffer_.take_due(delay_seconds_, ctx_.clock, stop)) {
        // An entry that falls due while the channel is not connected is dropped.
        if (connected_) send_now(entry.kind, std::move(entry.payload));
      }
    } catch (const std::exception& e) {
      LOG_ERROR("Error in delay buffer management: {}", e.what());
      wait_for_stop(stop, std::chrono::milliseconds(100));
    }
  }
}

void Channel::start_transmission(const std::string& source_name) {
  std::lock_guard lock(tx_mutex_);
  if (!connected_ || is_transmitting_) return;
  std::string shown_name;
  try {
    double t = now();
    is_transmitting_ = true;
    start_time_ = t;
    start_time_key_ = unix_seconds_to_four_byte_key(t);
    packet_id_ = 0;
    if (!source_name.empty()) {
      shown_name = source_name;
    } else if (Json configured = config_value("source_name"); !configured.is_null()) {
      shown_name = configured.is_string() ? configured.get<std::string>() : configured.dump();
    } else {
      shown_name = std::to_string(kMemberId);
    }
    tx_source_name_ = shown_name;
    tx_info_ = TransmissionInfo{channel_id_, kMemberId, client_random_id_, shown_name, t,
                                *start_time_key_};
    std::string text = to_wire_json(tx_start_message(tx_info_));
    bool has_connection;
    {
      std::lock_guard c(connection_mutex_);
      has_connection = connection_ != nullptr;
    }
    if (has_connection) {
      if (delay_seconds_ > 0) {
        delay_buffer_.append({t, std::move(text), DelayBuffer::Kind::kString});
      } else {
        send_now(DelayBuffer::Kind::kString, std::move(text));
      }
      LOG_INFO("Started transmission on channel {} with source {}", channel_id_, shown_name);
    }
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Error starting transmission: {}", e.what());
    return;
  }
  ctx_.page.updateTxRadioSenderName(channel_id_, "TX: " + shown_name);
}

void Channel::stop_transmission() {
  // Audio the input still holds belongs to this transmission; it leaves first.
  if (auto* input = datagram_input_.load(); input && connected_ && is_transmitting_) {
    input->flush_pending_audio();
  }
  {
    std::lock_guard lock(tx_mutex_);
    if (!connected_ || !is_transmitting_) return;
    try {
      is_transmitting_ = false;
      double t = now();
      std::string text = to_wire_json(tx_end_message(tx_info_, t));
      if (delay_seconds_ > 0) {
        delay_buffer_.append({t, std::move(text), DelayBuffer::Kind::kString});
      } else {
        send_now(DelayBuffer::Kind::kString, std::move(text));
      }
      LOG_INFO("Stopped transmission on channel {}", channel_id_);
      tx_source_name_.reset();
      start_time_.reset();
      start_time_key_.reset();
      packet_id_ = 0;
      call_state_.clear();
      if (encoder_) {
        try {
          encoder_->reset();
          LOG_DEBUG("Reset Opus encoder state for channel {}", channel_id_);
        } catch (const std::exception& e) {
          LOG_ERROR("Failed to reset Opus encoder for channel {}: {}", channel_id_, e.what());
        }
      }
    } catch (const std::exception& e) {
      LOG_ERROR("Error stopping transmission on channel {}: {}", channel_id_, e.what());
      return;
    }
  }
  ctx_.page.updateAudioLevel(channel_id_, "tx", 0);
  ctx_.page.updateTxRadioSenderName(channel_id_, "");
}

void Channel::send_audio_packet(std::span<const std::int16_t> chunk, double send_time) {
  std::lock_guard lock(tx_mutex_);
  if (!connected_ || !is_transmitting_) return;
  if (!encoder_) {
    LOG_WARNING("Channel {}: Encoder not available, cannot send audio packet.", channel_id_);
    return;
  }
  try {
    auto opus = encoder_->encode(chunk);
    auto packet = build_audio_packet(kMemberId, client_random_id_, start_time_key_.value_or(0),
                                     packet_id_, opus);
    packet_id_ += 1;
    last_send_time_ = send_time;
    std::string bytes(packet.begin(), packet.end());
    if (delay_seconds_ > 0) {
      delay_buffer_.append({send_time, std::move(bytes), DelayBuffer::Kind::kBytes});
    } else {
      send_now(DelayBuffer::Kind::kBytes, std::move(bytes));
    }
    LOG_DEBUG("Sent audio packet {} for channel {}", packet_id_, channel_id_);
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Error sending packet: {}", e.what());
  }
}

void Channel::update_gui_level(std::string_view tx_rx, double level) {
  try {
    if (!level_throttle_.pass(now(), level)) return;
    bool connected = ctx_.page.browser_connected();
    if (connected) {
      LOG_DEBUG("Calling updateAudioLevel for channel {} (heartbeat recent: {})", channel_id_,
                connected);
      ctx_.page.updateAudioLevel(channel_id_, tx_rx, static_cast<int>(level));
    } else {
      LOG_DEBUG("Skipping updateAudioLevel for channel {} (CONFIG_GUI: {}, heartbeat recent: {})",
                channel_id_, ctx_.page.config_gui(), connected);
    }
  } catch (const std::exception& e) {
    LOG_ERROR("Error updating GUI level: {}", e.what());
  }
}

void Channel::handle_trunk_recorder_audio(std::span<const std::uint8_t> data) {
  if (auto* input = datagram_input_.load()) input->handle_trunk_recorder_audio(data);
}

void Channel::handle_rtp_audio(std::span<const std::uint8_t> data,
                               const std::string& radio_channel_name) {
  if (auto* input = datagram_input_.load()) input->handle_rtp_audio(data, radio_channel_name);
}

void Channel::cleanup() {
  {
    std::lock_guard lock(workers_mutex_);
    if (cleaned_up_.exchange(true)) return;
  }
  try {
    LOG_INFO("Starting cleanup for channel {}...", channel_id_);
    shutdown_ = true;
    stop_audio_threads();
    if (server_ptt_status_) stop_transmission();
    if (radio_ptt_status_) disable_radio_ptt();

    std::shared_ptr<ServerConnection> connection;
    {
      std::lock_guard lock(connection_mutex_);
      connection.swap(connection_);
    }
    ws_thread_.request_stop();
    if (connection) {
      try {
        connection->close();
        LOG_INFO("WebSocket connection closed for channel {}.", channel_id_);
      } catch (const std::exception& e) {
        LOG_ERROR("Error closing WebSocket for channel {}: {}", channel_id_, e.what());
      }
    }
    if (ws_thread_.joinable()) ws_thread_.join();
    connected_ = false;

    if (input_) {
      try {
        input_->close();
      } catch (const std::exception& e) {
        LOG_ERROR("Error closing input of channel {}: {}", channel_id_, e.what());
      }
    }
    {
      std::lock_guard lock(tx_mutex_);
      encoder_.reset();
    }
    LOG_INFO("Opus encoder released for channel {}", channel_id_);
    delay_buffer_.clear();
    LOG_INFO("Delay buffer cleared for channel {}.", channel_id_);
    LOG_INFO("Cleanup completed for channel {}.", channel_id_);
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Critical error during cleanup of channel {}: {}", channel_id_, e.what());
  }
}

Json Channel::state_record() const {
  Json r = Json::object();
  r["channel_id"] = channel_id_;
  r["config"] = ctx_.config.channel_record(channel_id_);
  {
    std::lock_guard lock(info_mutex_);
    r["name"] = name_;
    r["description"] = description_;
  }
  r["active"] = active_.load();
  r["connected"] = connected_.load();
  r["shutdown"] = shutdown_.load();
  r["is_transmitting"] = is_transmitting_.load();
  r["server_ptt_status"] = server_ptt_status_.load();
  r["radio_ptt_status"] = radio_ptt_status_.load();
  {
    std::lock_guard lock(tx_mutex_);
    r["txSourceName"] = tx_source_name_ ? Json(*tx_source_name_) : Json();
    r["clientRandomId"] = client_random_id_;
    r["start_time"] = start_time_ ? Json(*start_time_) : Json();
    r["start_time_key"] = start_time_key_ ? Json(*start_time_key_) : Json();
    r["packet_id"] = packet_id_;
    r["last_send_time"] = last_send_time_;
    r["encoder"] = nullptr;
  }
  r["quiet_samples"] = 0;
  r["delay_seconds"] = delay_seconds_;
  r["vox_threshold"] = vox_threshold_;
  r["ptt_method"] = ptt_method_ ? Json(*ptt_method_) : Json();
  r["input_audio_sample_rate"] = input_audio_sample_rate_;
  r["delay_samples"] = static_cast<std::int64_t>(delay_seconds_ * input_audio_sample_rate_);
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
  r["delay_buffer"] = delay_buffer_.state();
  for (const char* k : {"p", "stream", "connection", "sio", "ser", "ptt_stream", "ptt_p",
                        "uniden_thread", "audio_queue", "udp_manager", "ws_thread",
                        "capture_thread", "transmit_thread", "delay_buffer_thread",
                        "timeout_thread", "rtp_pcm_buffer"}) {
    r[k] = nullptr;
  }
  // The input overrides the fields it keeps (quiet_samples, scan_mode, ani_dict, ...).
  if (input_) input_->add_state(r);
  return r;
}

}  // namespace vemo
