// One running channel: its configuration record (live, in the shared
// document), its input, its transmitter, its connection to the audio server
// and the worker threads of the current connection.
//
// Threads: the channel's work runs on its own strand of the event loop: the
// connection's handlers, the reconnect timer (2 s after each close, until
// cleanup()), the delay pump, and the datagrams of its UDP input. A sound-card
// input gets a fresh set of worker threads (capture, transmit) on each open;
// the set is stopped when the connection drops and joined before the next
// open. Transmission control (start/stop/send) may be called from any thread.
// cleanup() runs off the loop, releases everything and is safe to call twice;
// the destructor calls it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/app_context.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/json.h"
#include "channel/channel_ops.h"
#include "channel/connection.h"
#include "channel/input_source.h"
#include "channel/level_throttle.h"
#include "channel/transmitter.h"
#include "receive/receive_context.h"
#include "receive/receive_path.h"

namespace vemo {

// Builds a channel's input on the channel's strand. The top layer provides
// the real one (sources); tests use their own.
using InputFactory = std::function<std::shared_ptr<InputSource>(
    ChannelOps& channel, const boost::asio::any_io_executor& strand)>;

class Channel final : public ChannelOps, public std::enable_shared_from_this<Channel> {
 public:
  // Builds the channel: fields, transmitter and encoder, input (may throw),
  // then starts connecting. Throws when the record cannot be built (no
  // input_device). `connect` defaults to the TLS WebSocket connection.
  // With the receive switch (ctx.enable_rx) the channel plays what other
  // members send through `receive`'s audio system and keys its radio.
  static std::shared_ptr<Channel> create(std::string channel_id, AppContext& ctx,
                                         InputFactory factory, ConnectionFactory connect = nullptr,
                                         ReceiveServices receive = {});
  ~Channel() override;

  // ChannelOps.
  const std::string& channel_id() const override { return channel_id_; }
  Json config_value(const std::string& key) const override;
  Json input_device() const override;
  bool connected() const override;
  bool is_transmitting() const override;
  bool server_ptt_status() const override { return server_ptt_status_.load(); }
  double last_send_time() const override;
  void start_transmission(const std::string& source_name = "") override;
  void stop_transmission() override;
  void send_audio_packet(std::span<const std::int16_t> chunk, double send_time) override;
  void update_gui_level(std::string_view tx_rx, double level) override;
  CallState& call_state() override { return call_state_; }
  double now() const override;

  void set_server_ptt_status(bool on) { server_ptt_status_.store(on); }
  bool active() const { return active_.load(); }
  bool shutting_down() const { return shutdown_.load(); }
  int client_random_id() const { return client_random_id_; }
  int input_audio_sample_rate() const { return input_audio_sample_rate_; }
  AppContext& context() { return ctx_; }
  const boost::asio::any_io_executor& strand() const { return strand_; }

  void set_name_and_description(std::string name, std::string description);
  std::string name() const;

  // The channel state record for the page: plain fields by value, the rest null.
  Json state_record() const;

  // Releases everything in a fixed order; no reconnection follows. Ends open
  // transmissions with tx_end and closes the connection within about a second.
  void cleanup();

 private:
  Channel(std::string channel_id, AppContext& ctx, ConnectionFactory connect,
          ReceiveServices receive);
  void start(InputFactory factory);

  // On the strand.
  void connect();
  void on_open();
  void on_message_text(const std::string& text);
  void on_message_binary(std::span<const std::uint8_t> data);
  void on_error(const std::string& error);
  void on_close(int code, const std::string& reason);
  void login(Connection& connection);
  void mark_disconnected();
  void disable_radio_ptt();
  void start_audio_threads();
  // Asks the current worker set to end; it is joined later (next open, cleanup).
  void stop_audio_threads();
  void join_retired_threads();

  bool send_to_server(WireMessage message);
  std::string connection_name() const;
  bool on_strand() const;

  const std::string channel_id_;
  AppContext& ctx_;
  ConnectionFactory connect_;
  const boost::asio::any_io_executor strand_;

  mutable std::mutex info_mutex_;  // guards the five fields below
  std::string name_, description_;
  // Connection attempts since the last open, and why the last one ended.
  int connect_attempts_ = 0;
  std::string last_error_;
  bool attempt_failed_ = false;  // on_error came for the current connection

  std::optional<std::string> ptt_method_;
  int input_audio_sample_rate_ = kRate;
  int client_random_id_ = 0;
  int vox_threshold_ = 0;
  TransmitterSettings tx_settings_;

  std::atomic<bool> shutdown_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> server_ptt_status_{false};
  std::atomic<bool> cleaned_up_{false};

  CallState call_state_;
  LevelThrottle level_throttle_;
  std::unique_ptr<Transmitter> transmitter_;
  std::shared_ptr<InputSource> input_;
  const ReceiveServices receive_services_;
  std::unique_ptr<ReceivePath> receive_;  // with the receive switch only
  // input_ for stop_transmission(), which a UDP input's datagrams can reach as
  // soon as its ports are registered, before input_ is assigned.
  std::atomic<InputSource*> flushing_input_{nullptr};

  // The current connection; cleared by cleanup() so that no reconnection follows.
  mutable std::mutex connection_mutex_;  // guards connection_, closing_, connection_done_
  std::shared_ptr<Connection> connection_;
  bool closing_ = false;         // cleanup() has begun: no new connection
  bool connection_done_ = true;  // the last connection has reported its close
  std::condition_variable connection_done_cv_;
  std::unique_ptr<Timer> reconnect_timer_;  // on the strand

  std::mutex workers_mutex_;  // guards workers_, retired_, workers_stop_
  std::vector<std::jthread> workers_;
  std::vector<std::jthread> retired_;
  std::stop_source workers_stop_;
};

}  // namespace vemo
