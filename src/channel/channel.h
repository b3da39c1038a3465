// One running channel: its configuration record (live, in the shared
// document), its input, its encoder, its connection to the audio server and
// the worker threads of the current connection.
//
// Threads: the connection thread runs one ServerConnection after another,
// reconnecting 2 s after each close until cleanup(). Each open starts a fresh
// set of worker threads (capture, transmit, delay buffer); the set is stopped
// and joined when the connection drops, before the next open. Transmission
// control (start/stop/send) may be called from any thread. cleanup() stops and
// joins everything and is safe to call twice; the destructor calls it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "app/json.h"
#include "channel/channel_ops.h"
#include "channel/delay_buffer.h"
#include "channel/level_throttle.h"
#include "channel/messages.h"
#include "channel/opus_encoder.h"
#include "sources/input_source.h"
#include "sources/udp_listener.h"

namespace vemo {

class ServerConnection;
class Channel;

// Builds a channel's input; the sources subsystem provides the real one.
// `self` is the channel as a UDP listener, for inputs that register ports.
using InputFactory = std::function<std::unique_ptr<InputSource>(
    Channel& channel, std::shared_ptr<UdpListener> self, AppContext& ctx)>;

std::unique_ptr<InputSource> make_input_source(Channel& channel,
                                               std::shared_ptr<UdpListener> self,
                                               AppContext& ctx);

class Channel final : public ChannelOps,
                      public UdpListener,
                      public std::enable_shared_from_this<Channel> {
 public:
  // Builds the channel: fields, encoder, input (may throw), then starts
  // connecting. Throws when the record cannot be built (no input_device).
  static std::shared_ptr<Channel> create(std::string channel_id, AppContext& ctx,
                                         InputFactory factory = make_input_source);
  ~Channel() override;

  // ChannelOps / UdpListener.
  const std::string& channel_id() const override { return channel_id_; }
  Json config_value(const std::string& key) const override;
  Json input_device() const override;
  bool connected() const override { return connected_.load(); }
  bool is_transmitting() const override { return is_transmitting_.load(); }
  bool server_ptt_status() const override { return server_ptt_status_.load(); }
  double last_send_time() const override;
  void start_transmission(const std::string& source_name = "") override;
  void stop_transmission() override;
  void send_audio_packet(std::span<const std::int16_t> chunk, double send_time) override;
  void update_gui_level(std::string_view tx_rx, double level) override;
  CallState& call_state() override { return call_state_; }
  double now() const override;
  void handle_trunk_recorder_audio(std::span<const std::uint8_t> data) override;
  void handle_rtp_audio(std::span<const std::uint8_t> data,
                        const std::string& radio_channel_name) override;

  void set_server_ptt_status(bool on) { server_ptt_status_.store(on); }
  bool active() const { return active_.load(); }
  bool shutting_down() const { return shutdown_.load(); }
  int client_random_id() const { return client_random_id_; }
  int input_audio_sample_rate() const { return input_audio_sample_rate_; }
  AppContext& context() { return ctx_; }

  void set_name_and_description(std::string name, std::string description);
  std::string name() const;

  // The channel state record for the page: plain fields by value, the rest null.
  Json state_record() const;

  // Releases everything in a fixed order; no reconnection follows.
  void cleanup();

 private:
  Channel(std::string channel_id, AppContext& ctx);
  void start(InputFactory factory);

  void connection_loop(std::stop_token stop);
  void on_open();
  void on_message_text(const std::string& text);
  void on_message_binary(std::span<const std::uint8_t> data);
  void on_error(const std::string& error);
  void on_close(int code, const std::string& reason);
  void login();
  void mark_disconnected();
  void disable_radio_ptt();
  void start_audio_threads();
  void stop_audio_threads();
  void manage_delay_buffer(std::stop_token stop);
  void send_now(DelayBuffer::Kind kind, std::string payload);
  std::string connection_name() const;

  const std::string channel_id_;
  AppContext& ctx_;

  mutable std::mutex info_mutex_;  // guards name_, description_
  std::string name_, description_;

  double delay_seconds_ = 0;
  std::optional<std::string> ptt_method_;
  int input_audio_sample_rate_ = kRate;
  int client_random_id_ = 0;
  int vox_threshold_ = 0;

  std::atomic<bool> connected_{false};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> server_ptt_status_{false};
  std::atomic<bool> radio_ptt_status_{false};
  std::atomic<bool> is_transmitting_{false};
  std::atomic<bool> cleaned_up_{false};

  // Transmission state; tx_mutex_ serializes start/stop/send so that a PTT
  // press on the GUI thread and the transmit thread never interleave.
  mutable std::mutex tx_mutex_;  // guards the fields below and encoder_
  std::optional<double> start_time_;
  std::optional<std::uint32_t> start_time_key_;
  std::uint64_t packet_id_ = 0;
  std::optional<std::string> tx_source_name_;
  TransmissionInfo tx_info_;  // what tx_start said; tx_end repeats it
  double last_send_time_ = 0;
  std::unique_ptr<OpusEncoder> encoder_;

  CallState call_state_;
  LevelThrottle level_throttle_;
  DelayBuffer delay_buffer_;
  std::unique_ptr<InputSource> input_;
  // input_ for the UDP receive threads, which may deliver datagrams as soon as
  // the input has registered its ports, before input_ is assigned.
  std::atomic<InputSource*> datagram_input_{nullptr};

  // The current connection; cleared by cleanup() so that no reconnection follows.
  mutable std::mutex connection_mutex_;  // guards connection_
  std::shared_ptr<ServerConnection> connection_;
  std::jthread ws_thread_;

  std::mutex workers_mutex_;  // guards workers_
  std::vector<std::jthread> workers_;
  std::stop_source workers_stop_;
};

}  // namespace vemo
