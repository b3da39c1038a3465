// The simplestream input: PCM audio with JSON call metadata over UDP. Follows
// one configured talkgroup at a time, turns call events into transmissions
// and sends the audio in 60 ms pieces at 8000 Hz (resampling other rates).
//
// Threads: on_datagram and on_silence run on the port's executor (the
// channel's strand); flush_pending_audio on whichever thread ends a
// transmission. mutex_ (recursive, because ending a transmission from the
// handler calls back into flush_pending_audio) serializes them and guards the
// held audio and resampler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/constants.h"
#include "base/json.h"
#include "channel/channel_ops.h"
#include "channel/input_source.h"
#include "sources/log_rate_limiter.h"
#include "sources/piece_buffer.h"
#include "sources/source_services.h"
#include "sources/stream_resampler.h"
#include "sources/udp_listener.h"

namespace vemo {

class UDPSocketManager;

// True when `first` stands in `lst` before `second` (first occurrences); false
// when they are equal or either is missing.
bool is_higher_priority(const Json& lst, const Json& first, const Json& second);

class TrunkRecorderInput final : public InputSource,
                                 public UdpListener,
                                 public std::enable_shared_from_this<TrunkRecorderInput> {
 public:
  static constexpr int kSampleRate = kUdpRate;
  static constexpr std::size_t kPieceSamples = 480;  // 60 ms
  // Feed rates outside this range are refused rather than resampled.
  static constexpr double kMinFeedRate = 4000, kMaxFeedRate = 192000;

  // `udp` may be null for an input that registers no port (tests).
  TrunkRecorderInput(ChannelOps& channel, UDPSocketManager* udp, int port, Json talkgroups,
                     std::optional<std::string> scan_mode);
  ~TrunkRecorderInput() override;

  // Registers this input on its port; throws when the port cannot be opened.
  void register_port(const std::string& configured_scan_mode,
                     const boost::asio::any_io_executor& executor);

  // One simplestream datagram; failures are logged here.
  void on_datagram(int port, std::span<const std::uint8_t> data) override;
  // The port has been silent for 0.5 s: a followed call ends.
  void on_silence(int port) override;
  void flush_pending_audio() override;
  void add_state(Json& record) const override;
  void close() override;

  // The effective scan mode: the configured one when more than one talkgroup
  // is configured, else nothing.
  const std::optional<std::string>& scan_mode() const { return scan_mode_; }
  double last_active_time() const { return last_active_time_.load(); }

 private:
  void handle(std::span<const std::uint8_t> data);
  // False when the datagram's talkgroup is not for this channel now.
  bool select_talkgroup(const Json& talkgroup);
  std::string source_text(const Json& metadata) const;
  void on_audio(const Json& metadata, std::span<const std::uint8_t> audio,
                const std::string& source_text);
  void on_call_start(const Json& metadata, const std::string& source_text);
  void send_piece(std::span<const std::int16_t> piece);

  ChannelOps& ch_;
  UDPSocketManager* const udp_;
  const int port_;
  const Json talkgroups_;
  const std::optional<std::string> scan_mode_;
  std::atomic<double> last_active_time_{0};
  std::atomic<bool> closed_{false};

  std::recursive_mutex mutex_;  // guards pending_, resampler_, failure_log_
  LogRateLimiter failure_log_;
  PieceBuffer pending_{kPieceSamples};
  std::vector<std::int16_t> piece_;    // the piece being sent, its storage reused
  std::vector<std::int16_t> samples_;  // the datagram's samples, likewise
  std::unique_ptr<StreamResampler> resampler_;  // of the current call, for rates other than 8000
};

// Reads port, talkgroups and scan_mode from the channel's input_device, logs the
// setup and registers the input on the port with services.udp, its datagrams
// handled on `executor`. Throws when the port cannot be opened; nothing stays
// registered then.
std::shared_ptr<InputSource> make_trunk_recorder_input(ChannelOps& ch,
                                                       const boost::asio::any_io_executor& executor,
                                                       const SourceServices& services);

}  // namespace vemo
