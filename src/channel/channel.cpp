/*
 * Runs one audio channel. It reads the channel's record from the configuration, builds a
 * Transmitter, an optional ReceivePath and the input, and keeps a WebSocket connection to the
 * audio server, reconnecting after each close. Connection events reach it on the channel's strand
 * through handlers that hold it weakly. On open it logs in, informs the transmitter and the input,
 * and starts a capture thread and a transmit thread; on close it retires those threads and arms
 * the reconnect timer. cleanup() ends a transmission, closes the connection, waits for its report
 * and releases input, encoder and receive path; connection_mutex_, info_mutex_ and workers_mutex_
 * guard connection, status and threads.
 */
#include "channel/channel.h"

#include <random>

#include <boost/asio/dispatch.hpp>

#include "base/config_number.h"
#include "base/config_store.h"
#include "base/logging.h"
#include "base/page_link.h"
#include "base/tls_client.h"
#include "channel/messages.h"

namespace vemo {
namespace {

// How long cleanup waits for the connection to report its close; the close
// itself is bounded by about a second.
constexpr auto kCloseWait = std::chrono::seconds(3);

// The longest send delay: the delay buffer holds everything sent meanwhile.
constexpr double kMaxDelaySeconds = 3600;

// An absent or null value gives the encoder's default silently; 12, -1 or 3.5 give the default
// with a warning.
std::optional<int> opus_complexity_of(const Json& record, const std::string& channel_id) {
  auto it = record.find("opus_complexity");
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= 10) return static_cast<int>(v);
  }
  LOG_WARNING("Channel {}: opus_complexity must be a whole number from 0 to 10, not {}; using "
              "the encoder's default",
              channel_id, it->dump());
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Channel> Channel::create(std::string channel_id, AppContext& ctx,
                                         InputFactory factory, ConnectionFactory connect,
                                         ReceiveServices receive) {
  // start() runs only once the shared_ptr owns the channel, because weak_from_this() is empty
  // inside the constructor.
  std::shared_ptr<Channel> channel(
      new Channel(std::move(channel_id), ctx, std::move(connect), receive));
  channel->start(std::move(factory));
  return channel;
}

Channel::Channel(std::string channel_id, AppContext& ctx, ConnectionFactory connect,
                 ReceiveServices receive)
    : channel_id_(std::move(channel_id)),
      ctx_(ctx),
      connect_(std::move(connect)),
      strand_(ctx.loop.make_strand()),
      receive_services_(receive) {
  LOG_INFO("Initializing channel {}", channel_id_);
  Json record = ctx_.config.channel_record(channel_id_);
  if (!record.is_object()) throw std::runtime_error("channel " + channel_id_ + " has no record");
  auto device = record.find("input_device");
  if (device == record.end() || !device->is_object() || !device->contains("name")) {
    throw std::runtime_error("channel " + channel_id_ + " has no input_device name");
  }
  // An input whose name is_udp_input_name() recognizes uses kUdpRate; every other input uses
  // kRate.
  input_audio_sample_rate_ = is_udp_input_name((*device)["name"]) ? kUdpRate : kRate;
  if (record.contains("ptt_method") && record["ptt_method"].is_string()) {
    ptt_method_ = record["ptt_method"].get<std::string>();
  }
  // audio_threshold is passed to checked_number with the bounds 0 and 100 and the fallback 0.
  vox_threshold_ = static_cast<int>(checked_number(record.value("audio_threshold", Json()),
                                                   "Channel " + channel_id_ + ": audio_threshold",
                                                   0, 100, 0));

  std::random_device rd;
  // Both bounds are inclusive, so the id lies from 0 to 65534.
  client_random_id_ = std::uniform_int_distribution<int>(0, 65534)(rd);
  tx_settings_.channel_id = channel_id_;
  tx_settings_.sample_rate = input_audio_sample_rate_;
  tx_settings_.delay_seconds =
      checked_number(record.value("delay_seconds", Json()),
                     "Channel " + channel_id_ + ": delay_seconds", 0, kMaxDelaySeconds, 0);
  tx_settings_.client_random_id = client_random_id_;
  tx_settings_.opus_complexity = opus_complexity_of(record, channel_id_);
  // Without an injected factory, channels share one TLS context in ctx, created by the first
  // channel that needs it.
  if (!connect_) {
    if (!ctx_.tls) ctx_.tls = make_client_tls_context();
    connect_ = server_connection_factory(ctx_.tls);
  }
  // The timer runs on the channel's strand, so a reconnect runs there like every other connection
  // event.
  reconnect_timer_ = ctx_.clock.make_timer(strand_);
}

void Channel::start(InputFactory factory) {
  // The callbacks capture this; the channel owns the transmitter, so they never outlive it.
  transmitter_ = std::make_unique<Transmitter>(
      tx_settings_, [this](WireMessage m) { return send_to_server(std::move(m)); },
      [this] { return config_value("source_name"); }, ctx_.page, ctx_.clock, call_state_, strand_,
      weak_from_this());
  if (ctx_.enable_rx) {
    receive_ = std::make_unique<ReceivePath>(ReceiveContext{
        channel_id_, ctx_.config, ctx_.page, ctx_.clock, receive_services_.audio,
        receive_services_.hid, [this](double level) { update_gui_level("rx", level); },
        [this] { level_throttle_.forget(); }});
  }
  input_ = factory(*this, strand_);
  // stop_transmission() reads the input through this pointer from any thread.
  flushing_input_ = input_.get();
  // Held weakly like every handler of the channel: dropping the channel is what ends it.
  boost::asio::dispatch(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->connect();
  });
  active_ = true;
}

Channel::~Channel() { cleanup(); }

Json Channel::config_value(const std::string& key) const {
  return ctx_.config.channel_value(channel_id_, key);
}

Json Channel::input_device() const { return config_value("input_device"); }

bool Channel::connected() const { return transmitter_ && transmitter_->connected(); }

bool Channel::is_transmitting() const { return transmitter_ && transmitter_->is_transmitting(); }

double Channel::last_send_time() const { return transmitter_ ? transmitter_->last_send_time() : 0; }

double Channel::now() const { return ctx_.clock.now(); }

bool Channel::on_strand() const {
  // If the executor is not an EventLoop::Strand, target() gives null and the call counts as off
  // the strand.
  auto* strand = strand_.target<EventLoop::Strand>();
  return strand && strand->running_in_this_thread();
}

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

void Channel::connect() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(connection_mutex_);
    // Tested under the lock that cleanup() holds while setting closing_, so no connection is built
    // once cleanup has begun.
    if (closing_) return;
    ConnectionParams params;
    params.host = ctx_.endpoints.audio_server_url;
    params.port = static_cast<std::uint16_t>(ctx_.endpoints.audio_server_port);
    params.target = "/" + channel_id_;
    params.api_key = ctx_.config.api_key().value_or("");
    // The handlers hold the channel weakly: a connection never keeps a
    // cleaned-up channel alive.
    std::weak_ptr<Channel> weak = weak_from_this();
    ConnectionHandlers handlers;
    handlers.on_open = [weak] {
      if (auto self = weak.lock()) self->on_open();
    };
    handlers.on_text = [weak](const std::string& text) {
      if (auto self = weak.lock()) self->on_message_text(text);
    };
    handlers.on_binary = [weak](std::span<const std::uint8_t> data) {
      if (auto self = weak.lock()) self->on_message_binary(data);
    };
    handlers.on_error = [weak](const std::string& error) {
      if (auto self = weak.lock()) self->on_error(error);
    };
    handlers.on_close = [weak](int code, const std::string& reason) {
      if (auto self = weak.lock()) self->on_close(code, reason);
    };
    connection = connect_(std::move(params), std::move(handlers), strand_);
    // connection_done_ is cleared for the new connection, so cleanup() waits for this connection's
    // close and not an earlier one.
    connection_ = connection;
    connection_done_ = false;
  }
  {
    std::lock_guard lock(info_mutex_);
    // The count grows with each attempt and is reset only by on_open().
    ++connect_attempts_;
    attempt_failed_ = false;
  }
  LOG_DEBUG("Connecting to {}", connection->url());
  // The connection is started after the lock is released, since its handlers take
  // connection_mutex_ themselves.
  connection->start();
}

void Channel::on_open() {
  LOG_INFO("Opened connection {} for channel {}", connection_name(), channel_id_);
  {
    std::lock_guard lock(info_mutex_);
    connect_attempts_ = 0;
    last_error_.clear();
  }
  // The login is queued before the channel counts as connected: a transmission
  // started on another thread as soon as connected() holds must follow it.
  {
    std::lock_guard lock(connection_mutex_);
    if (connection_) login(*connection_);
  }
  transmitter_->on_connection_open();
  shutdown_ = false;
  disable_radio_ptt();
  if (input_) input_->on_connection_open();
  // The threads start only after the input has heard of the open connection.
  start_audio_threads();
}

void Channel::login(Connection& connection) {
  // The login goes out on this channel's own connection: at start-up the
  // connection usually opens before the registry holds the channel.
  std::string api_key = ctx_.config.api_key().value_or("");
  LOG_INFO("sending login message for {}", channel_id_);
  Json message = login_message(api_key);
  // Only the logged copy is masked; the server receives the real key.
  Json shown = message;
  shown["api_key"] = "********";
  LOG_DEBUG("Sending login: {}", to_wire_json(shown));
  connection.send(to_wire_json(message));
}

void Channel::on_message_text(const std::string& text) {
  try {
    // Parsing without exceptions: invalid text is dropped silently.
    Json message = Json::parse(text, nullptr, false);
    if (message.is_discarded()) return;
    if (receive_ && message.is_object()) {
      auto action = message.find("action");
      // Only tx_start and tx_end reach the receive path; every other message is just logged.
      if (action != message.end() && (*action == "tx_start" || *action == "tx_end")) {
        receive_->on_control(message);
      }
    }
    LOG_INFO("Received JSON message: {}", message.dump(-1, ' ', true, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Error in on_message: {}", e.what());
  }
}

void Channel::on_message_binary(std::span<const std::uint8_t> data) {
  // Other members' audio plays only with the receive switch.
  if (receive_) receive_->on_audio(data);
}

void Channel::mark_disconnected() {
  transmitter_->on_connection_lost();
  if (input_) input_->on_connection_lost();
  disable_radio_ptt();
  // The page's receive meter drops to 0, and forgetting the throttle lets the next level through
  // at once.
  ctx_.page.updateAudioLevel(channel_id_, "rx", 0);
  level_throttle_.forget();
}

void Channel::on_error(const std::string& error) {
  LOG_ERROR("WebSocket error on channel {}: {}", channel_id_, error);
  {
    std::lock_guard lock(info_mutex_);
    last_error_ = error;
    // attempt_failed_ keeps this error as last_error_ when the close that follows would otherwise
    // record the server's code.
    attempt_failed_ = true;
  }
  mark_disconnected();
}

void Channel::on_close(int code, const std::string& reason) {
  LOG_INFO("### closed ### {} on channel {}", connection_name(), channel_id_);
  mark_disconnected();
  // The workers of this connection end with it, before the next one opens.
  stop_audio_threads();
  std::lock_guard lock(connection_mutex_);
  connection_done_ = true;
  connection_done_cv_.notify_all();
  // During cleanup no reconnect is scheduled.
  if (closing_) {
    shutdown_ = true;
    return;
  }
  {
    // A close without an error before it is the server's: its code and
    // reason are shown until the next connection opens.
    std::lock_guard info_lock(info_mutex_);
    if (!attempt_failed_) {
      // A close with code 1008 and reason "bad key" shows "closed by the server (1008 bad key)".
      last_error_ = "closed by the server (" + std::to_string(code) + (reason.empty() ? "" : " " + reason) + ")";
    }
  }
  std::weak_ptr<Channel> weak = weak_from_this();
  reconnect_timer_->wait_until(
      now() + std::chrono::duration<double>(ctx_.reconnect_delay).count(), [weak](bool fired) {
        auto self = weak.lock();
        // A timer cancelled by cleanup() calls back with false, and a channel already gone cannot
        // be locked; either ends the reconnect.
        if (!fired || !self) return;
        {
          std::lock_guard lock(self->connection_mutex_);
          if (self->closing_) return;  // cleanup() came during the pause
          // The closed connection is dropped just before connect() builds the next one.
          self->connection_.reset();
        }
        LOG_INFO("attempting to reconnect after on_close");
        self->connect();
      });
}

void Channel::disable_radio_ptt() {
  // The receive path keys the radio and releases it on every connection change.
  if (receive_) receive_->on_connection_change();
}

void Channel::start_audio_threads() {
  // The previous set must have ended before a new set shares the input.
  join_retired_threads();
  std::lock_guard lock(workers_mutex_);
  // After cleanup() has begun, no threads start.
  if (cleaned_up_) return;
  // A fresh stop source is needed for each connection: the previous one has already had its stop
  // requested.
  workers_stop_ = std::stop_source();
  auto finish = [this, stop = workers_stop_] {
    // Either loop's end ends the whole set.
    shutdown_ = true;
    // The captured copy is const inside the lambda, and request_stop() needs a mutable source,
    // hence the second copy; it still stops the set it was made for even after workers_stop_ is
    // replaced.
    auto ending = stop;
    ending.request_stop();
  };
  // Without a capturing input no threads run for this connection.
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
}

void Channel::stop_audio_threads() {
  std::lock_guard lock(workers_mutex_);
  workers_stop_.request_stop();
  // Destroying a jthread joins it, so the threads are moved aside rather than cleared; this keeps
  // a join from blocking the caller.
  for (auto& t : workers_) retired_.push_back(std::move(t));
  workers_.clear();
}

void Channel::join_retired_threads() {
  std::vector<std::jthread> retired;
  {
    std::lock_guard lock(workers_mutex_);
    // The list is taken under the lock, but the joins happen outside it so the lock is not held
    // while threads finish.
    retired.swap(retired_);
  }
  for (auto& t : retired) {
    if (t.joinable()) t.join();
  }
}

bool Channel::send_to_server(WireMessage message) {
  std::lock_guard lock(connection_mutex_);
  // With no connection the message is dropped and false is returned.
  if (!connection_) return false;
  // On the strand the message is queued at once; elsewhere it is handed over.
  connection_->send(std::move(message));
  return true;
}

void Channel::start_transmission(const std::string& source_name) {
  transmitter_->start(source_name);
}

void Channel::stop_transmission() {
  // Audio the input still holds belongs to this transmission; it leaves first.
  if (auto* input = flushing_input_.load(); input && connected() && is_transmitting()) {
    input->flush_pending_audio();
  }
  transmitter_->stop();
  level_throttle_.forget();
}

void Channel::send_audio_packet(std::span<const std::int16_t> chunk, double send_time) {
  transmitter_->send(chunk, send_time);
}

void Channel::update_gui_level(std::string_view tx_rx, double level) {
  try {
    // The throttle decides from the time and the level whether this update reaches the page at
    // all.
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

void Channel::cleanup() {
  {
    std::lock_guard lock(workers_mutex_);
    // The exchange makes every later call return at once; start_audio_threads() tests the same
    // flag under the same lock, so no new threads start afterwards.
    if (cleaned_up_.exchange(true)) return;
  }
  try {
    LOG_INFO("Starting cleanup for channel {}...", channel_id_);
    shutdown_ = true;
    stop_audio_threads();
    join_retired_threads();
    if (!transmitter_) return;  // the input failed to build: nothing more was started
    // A transmission still open (a held PTT button, or a voice key or feed
    // that had not ended) gets its tx_end before the connection closes.
    if (server_ptt_status_ || is_transmitting()) stop_transmission();

    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(connection_mutex_);
      // closing_ is set together with the timer cancel, so neither a pending reconnect nor
      // connect() builds a new connection.
      closing_ = true;
      reconnect_timer_->cancel();
      connection = connection_;
    }
    if (connection) {
      try {
        connection->close();
        LOG_INFO("WebSocket connection closed for channel {}.", channel_id_);
      } catch (const std::exception& e) {
        LOG_ERROR("Error closing WebSocket for channel {}: {}", channel_id_, e.what());
      }
      // The close and its report run on the strand; waiting for them there
      // would never end.
      if (!on_strand() && !ctx_.loop.context().stopped()) {
        std::unique_lock lock(connection_mutex_);
        connection_done_cv_.wait_for(lock, kCloseWait, [this] { return connection_done_; });
      }
    }
    {
      std::lock_guard lock(connection_mutex_);
      connection_.reset();
    }
    // The transmitter hears of the loss even when no close report arrived within the wait.
    transmitter_->on_connection_lost();

    if (input_) {
      try {
        input_->close();
      } catch (const std::exception& e) {
        LOG_ERROR("Error closing input of channel {}: {}", channel_id_, e.what());
      }
    }
    // The encoder is released only after the input is closed, so nothing encodes audio any more.
    transmitter_->release();
    LOG_INFO("Opus encoder released for channel {}", channel_id_);
    if (receive_) receive_->close();
    LOG_INFO("Delay buffer cleared for channel {}.", channel_id_);
    LOG_INFO("Cleanup completed for channel {}.", channel_id_);
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Critical error during cleanup of channel {}: {}", channel_id_, e.what());
  }
}

}  // namespace vemo
