// The RTP input: G.711 mu-law audio (payload type 0) and call-state messages
// with the talker's identity (payload type 103) over UDP, one console and one
// radio port per radio channel. Audio goes out in 60 ms chunks at 8000 Hz.
//
// Threads: handle_rtp_audio runs on the receive threads of all the channel's
// ports, two at once when arbitration lets two ports pass; mutex_ serializes
// it and guards buffer_ and ani_dict_. add_state may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/json.h"
#include "channel/channel_ops.h"
#include "sources/input_source.h"
#include "sources/piece_buffer.h"
#include "sources/udp_listener.h"

namespace vemo {

class UDPSocketManager;

class RtpInput final : public InputSource {
 public:
  static constexpr int kSampleRate = 8000;
  static constexpr std::size_t kChunkSamples = 480;  // 60 ms

  RtpInput(ChannelOps& channel, const UdpListener* self, UDPSocketManager* udp);

  int sample_rate() const override { return kSampleRate; }
  // Failures (a malformed packet or message) reach the caller.
  void handle_rtp_audio(std::span<const std::uint8_t> data,
                        const std::string& radio_channel_name) override;
  void add_state(Json& record) const override;
  void close() override;

  // Registers every configured console and radio port; on a failure removes
  // those already registered and rethrows.
  void register_ports(const Json& radio_channels, std::shared_ptr<UdpListener> self);
  std::size_t buffered_samples() const;

 private:
  void on_audio(std::span<const std::uint8_t> payload);
  void on_message(std::span<const std::uint8_t> message, const std::string& radio_channel_name);

  ChannelOps& ch_;
  const UdpListener* const self_;
  UDPSocketManager* const udp_;
  std::vector<int> ports_;  // written before the first datagram can arrive, then only read
  bool closed_ = false;     // under mutex_

  mutable std::mutex mutex_;  // guards buffer_, ani_dict_, closed_
  PieceBuffer buffer_{kChunkSamples};
  Json ani_dict_ = Json::object();  // sourceID -> sourceAlias
};

// Logs the setup and registers `self` on every port of the channel's
// radio_channels with ctx.udp. Throws when a port cannot be opened; nothing
// stays registered then.
std::unique_ptr<InputSource> make_rtp_input(ChannelOps& ch, std::shared_ptr<UdpListener> self,
                                            AppContext& ctx);

}  // namespace vemo
