#include "sources/rtp_input.h"

#include <stdexcept>

#include "app/logging.h"
#include "audio/level_meter.h"
#include "sources/mindshare_message.h"
#include "sources/port_priority.h"
#include "sources/rtp_packet.h"
#include "sources/udp_input_ports.h"
#include "sources/udp_socket_manager.h"

namespace vemo {
namespace {

constexpr int kAudioPayload = 0;
constexpr int kMessagePayload = 103;
// The sender writes messages behind a fixed 12-byte header.
constexpr std::size_t kMessageOffset = 12;

std::string field_text(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

RtpInput::RtpInput(ChannelOps& channel, const UdpListener* self, UDPSocketManager* udp)
    : ch_(channel), self_(self), udp_(udp) {}

void RtpInput::handle_rtp_audio(std::span<const std::uint8_t> data,
                                const std::string& radio_channel_name) {
  std::lock_guard lock(mutex_);
  const RtpPacket packet = parse_rtp_packet(data);
  if (packet.payload_type == kAudioPayload) {
    on_audio(packet.payload);
  } else if (packet.payload_type == kMessagePayload) {
    on_message(data.subspan(kMessageOffset), radio_channel_name);
  }
}

void RtpInput::on_audio(std::span<const std::uint8_t> payload) {
  buffer_.append(mulaw_to_pcm(payload));
  while (auto chunk = buffer_.take_piece()) {
    LOG_DEBUG("Sending audio packet for channel {}", ch_.channel_id());
    if (!ch_.is_transmitting()) ch_.start_transmission();
    ch_.send_audio_packet(*chunk, ch_.now());
    ch_.update_gui_level("tx", ui_level_of(*chunk));
  }
}

void RtpInput::on_message(std::span<const std::uint8_t> message,
                          const std::string& radio_channel_name) {
  const Json decoded = decode_mindshare_message(message);
  if (decoded.at("message_type") != 1) return;
  const Json& info = decoded.at("stream_info");

  std::string name;
  if (info.at("ani_type") == 5) {
    const Json& talker = info.at("ani_data_decoded");
    if (!talker.is_object()) throw std::runtime_error("talker record missing from the ANI data");
    const std::string alias = field_text(talker, "sourceAlias");
    const std::string id = field_text(talker, "sourceID");
    if (!alias.empty()) {
      ani_dict_[id] = alias;
      name = alias;
    } else if (ani_dict_.contains(id)) {
      name = ani_dict_[id].get<std::string>();
    } else {
      name = id;
    }
  }

  const std::string call_state = info.at("state").at("callstate_text").get<std::string>();
  CallState& call = ch_.call_state();
  if (call_state == "Start") {
    const std::optional<std::string> current = call.current_source();
    if (current && *current != name) ch_.stop_transmission();
    const Json device = ch_.input_device();
    const std::string scan_mode = device.is_object() && device.contains("scan_mode")
                                      ? field_text(device, "scan_mode")
                                      : std::string("scan");
    if (scan_mode == "scan" || scan_mode == "priority_scan") {
      name = radio_channel_name + ": " + name;
    }
    ch_.start_transmission(name);
  } else if (call_state == "Stop") {
    ch_.stop_transmission();
  }
  call.set_current_source(name);
}

void RtpInput::add_state(Json& record) const {
  std::lock_guard lock(mutex_);
  record["ani_dict"] = ani_dict_;
}

std::size_t RtpInput::buffered_samples() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

void RtpInput::register_ports(const Json& radio_channels, std::shared_ptr<UdpListener> self) {
  try {
    int index = 0;
    for (const Json& radio : radio_channels) {
      for (const auto& [key, port_priority] : {std::pair{"console_port", 0}, {"radio_port", 1}}) {
        if (!radio.is_object() || !radio.contains(key) || radio[key].is_null()) continue;
        const int port = port_from_json(radio[key], key);
        const std::string bind_address =
            radio.contains("bind_address") && !radio["bind_address"].is_null()
                ? radio["bind_address"].get<std::string>()
                : "0.0.0.0";
        std::optional<std::string> group;
        if (radio.contains("multicast_group") && !radio["multicast_group"].is_null()) {
          group = radio["multicast_group"].get<std::string>();
        }
        const PortPriority priority{index, port_priority};
        LOG_INFO("Adding Mindshare {} listener on port {} (priority {}) for channel {}", key, port,
                 to_string(priority), ch_.channel_id());
        udp_->add_listener(port, "RTP", self, priority, bind_address, group);
        ports_.push_back(port);
      }
      ++index;
    }
  } catch (...) {
    remove_udp_listeners(*udp_, ports_, self_, ch_.channel_id());
    ports_.clear();
    throw;
  }
}

void RtpInput::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || udp_ == nullptr) return;
    closed_ = true;
  }
  // Without mutex_: removing a port waits for its running handler, which takes it.
  remove_udp_listeners(*udp_, ports_, self_, ch_.channel_id());
}

std::unique_ptr<InputSource> make_rtp_input(ChannelOps& ch, std::shared_ptr<UdpListener> self,
                                            AppContext& ctx) {
  if (ctx.udp == nullptr) throw std::runtime_error("no UDP listener manager");
  const Json device = ch.input_device();
  Json radio_channels =
      device.is_object() ? device.value("radio_channels", Json::array()) : Json::array();
  if (!radio_channels.is_array()) radio_channels = Json::array();
  LOG_INFO("Setting up Mindshare RTP UDP input for channel {} with {} radio channels",
           ch.channel_id(), radio_channels.size());
  auto input = std::make_unique<RtpInput>(ch, self.get(), ctx.udp);
  input->register_ports(radio_channels, std::move(self));
  return input;
}

}  // namespace vemo
