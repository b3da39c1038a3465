// The RTP input: G.711 mu-law audio (payload type 0) and call-state messages
// with the talker's identity (payload type 103) over UDP, one console and one
// radio port per radio channel. Audio goes out in 60 ms chunks at 8000 Hz.
//
// Threads: on_datagram runs on the executor of each of the channel's ports
// (the channel's strand, unless another channel opened a shared port first);
// mutex_ serializes it and guards buffer_ and ani_dict_. add_state may run on
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/json.h"
#include "channel/channel_ops.h"
#include "channel/input_source.h"
#include "sources/alias_map.h"
#include "sources/piece_buffer.h"
#include "sources/source_services.h"
#include "sources/udp_listener.h"

namespace vemo {

class UDPSocketManager;

class RtpInput final : public InputSource,
                       public UdpListener,
                       public std::enable_shared_from_this<RtpInput> {
 public:
  static constexpr std::size_t kChunkSamples = 480;  // 60 ms at 8 kHz

  // `scan_mode`: the channel's configured one ("scan" when absent). `udp` may
  // be null for an input that registers no port (tests). The alias store
  // keeps the `alias_capacity` most recent talkers.
  RtpInput(ChannelOps& channel, UDPSocketManager* udp, std::string scan_mode = "scan",
           std::size_t alias_capacity = AliasMap::kDefaultCapacity);

  // Failures (a malformed packet or message) reach the caller.
  void on_datagram(int port, std::span<const std::uint8_t> data) override;
  // One RTP packet from the radio channel named `radio_channel_name`.
  void handle_rtp_audio(std::span<const std::uint8_t> data, const std::string& radio_channel_name);
  void add_state(Json& record) const override;
  void close() override;

  // Registers every configured console and radio port, handled on `executor`;
  // on a failure removes those already registered and rethrows.
  void register_ports(const Json& radio_channels, const boost::asio::any_io_executor& executor);
  std::size_t buffered_samples() const;

 private:
  void on_audio(std::span<const std::uint8_t> payload);
  void on_message(std::span<const std::uint8_t> message, const std::string& radio_channel_name);
  const std::string& radio_channel_name(int port) const;

  ChannelOps& ch_;
  UDPSocketManager* const udp_;
  const std::string scan_mode_;
  // Written before the first datagram can arrive, then only read.
  std::vector<int> ports_;
  // Port -> the name of the first radio channel that names it.
  std::vector<std::pair<int, std::string>> radio_names_;
  bool closed_ = false;     // under mutex_

  mutable std::mutex mutex_;  // guards buffer_, ani_dict_, closed_
  PieceBuffer buffer_{kChunkSamples};
  std::vector<std::int16_t> chunk_;  // the chunk being sent, its storage reused
  AliasMap ani_dict_;  // sourceID -> sourceAlias
};

// Logs the setup and registers the input on every port of the channel's
// radio_channels with services.udp. Throws when a port cannot be opened;
// nothing stays registered then.
std::shared_ptr<InputSource> make_rtp_input(ChannelOps& ch,
                                            const boost::asio::any_io_executor& executor,
                                            const SourceServices& services);

}  // namespace vemo
