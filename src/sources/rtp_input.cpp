/*
 * Runs a channel's Mindshare RTP input. register_ports records each port's radio channel name and
 * registers the UDP listeners, and each datagram then reaches handle_rtp_audio under mutex_. μ-law
 * audio (payload 0) is collected into whole pieces and sent. Call-state messages (payload 103)
 * start and stop the channel's transmission. Talker aliases from messages are kept in ani_dict_,
 * so a later message that carries only a source id can still show the alias. register_ports relies
 * on shared_from_this, so the input must already be held by a shared_ptr, as make_rtp_input does.
 */
#include "sources/rtp_input.h"

#include <stdexcept>

#include "base/logging.h"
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
  // A non-object record or a missing key gives an empty string, which the caller reads as no
  // alias.
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end()) return "";
  return json_text(*it);
}

// The address of this shared empty name marks a port with no recorded radio channel;
// register_ports compares against it by address.
const std::string kNoName;

}  // namespace

RtpInput::RtpInput(ChannelOps& channel, UDPSocketManager* udp, std::string scan_mode,
                   std::size_t alias_capacity)
    : ch_(channel), udp_(udp), scan_mode_(std::move(scan_mode)), ani_dict_(alias_capacity) {}

void RtpInput::on_datagram(int port, std::span<const std::uint8_t> data) {
  handle_rtp_audio(data, radio_channel_name(port));
}

const std::string& RtpInput::radio_channel_name(int port) const {
  // A linear search over the configured ports; the first entry recorded for a port wins.
  for (const auto& [p, name] : radio_names_) {
    if (p == port) return name;
  }
  return kNoName;
}

void RtpInput::handle_rtp_audio(std::span<const std::uint8_t> data,
                                const std::string& radio_channel_name) {
  // One lock covers parsing, buffering and call-state changes, so datagrams from all of this
  // channel's ports are handled one at a time.
  std::lock_guard lock(mutex_);
  const RtpPacket packet = parse_rtp_packet(data);
  if (packet.payload_type == kAudioPayload) {
    on_audio(packet.payload);
  } else if (packet.payload_type == kMessagePayload) {
    // The message is taken from byte 12 of the whole datagram, not from the parsed payload.
    on_message(data.subspan(kMessageOffset), radio_channel_name);
  }
}

void RtpInput::on_audio(std::span<const std::uint8_t> payload) {
  // Audio accumulates until a whole piece is held; a shorter remainder waits for the next
  // datagram.
  buffer_.append(mulaw_to_pcm(payload));
  while (buffer_.take_piece(chunk_)) {
    LOG_DEBUG("Sending audio packet for channel {}", ch_.channel_id());
    // The first piece of a call starts a transmission if no Start message has already done so.
    if (!ch_.is_transmitting()) ch_.start_transmission();
    ch_.send_audio_packet(chunk_, ch_.now());
    ch_.update_gui_level("tx", ui_level_of(chunk_));
  }
}

void RtpInput::on_message(std::span<const std::uint8_t> message,
                          const std::string& radio_channel_name) {
  const Json decoded = decode_mindshare_message(message);
  // Only type 1 carries a call state; other message types change nothing.
  if (decoded.at("message_type") != 1) return;
  const Json& info = decoded.at("stream_info");

  std::string name;
  if (info.at("ani_type") == 5) {
    const Json& talker = info.at("ani_data_decoded");
    // ANI type 5 with zero length decodes to text, not a record, and ends here with a throw.
    if (!talker.is_object()) throw std::runtime_error("talker record missing from the ANI data");
    const std::string alias = field_text(talker, "sourceAlias");
    const std::string id = field_text(talker, "sourceID");
    // An announced alias is stored for its id. A message without one uses the stored alias, or the
    // bare id when none is known. Example: id 1234 with alias Unit A stores 1234 -> Unit A, and a
    // later message with only 1234 names Unit A.
    if (!alias.empty()) {
      ani_dict_.store(id, alias);
      name = alias;
    } else {
      name = ani_dict_.find(id).value_or(id);
    }
  }

  const std::string call_state = info.at("state").at("callstate_text").get<std::string>();
  CallState& call = ch_.call_state();
  if (call_state == "Start") {
    const std::optional<std::string> current = call.current_source();
    // A Start for a different talker ends the running transmission before the new one begins.
    if (current && *current != name) ch_.stop_transmission();
    if (scan_mode_ == "scan" || scan_mode_ == "priority_scan") {
      // In the scan modes the name gets its radio channel prefix, such as "Fire: Unit A".
      name = radio_channel_name + ": " + name;
    }
    ch_.start_transmission(name);
  } else if (call_state == "Stop") {
    ch_.stop_transmission();
  }
  // The current source is updated after every type-1 message, Stop and Progress included; without
  // type-5 ANI it becomes the empty name.
  call.set_current_source(name);
}

void RtpInput::add_state(Json& record) const {
  std::lock_guard lock(mutex_);
  // Locked because datagram handlers may be changing the map on other threads.
  record["ani_dict"] = ani_dict_.to_json();
}

std::size_t RtpInput::buffered_samples() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

void RtpInput::register_ports(const Json& radio_channels,
                              const boost::asio::any_io_executor& executor) {
  // Each port carries the name of the first radio channel that names it.
  for (const Json& radio : radio_channels) {
    if (!radio.is_object() || !radio.contains("name")) continue;
    for (const char* key : {"radio_port", "console_port"}) {
      auto it = radio.find(key);
      if (it == radio.end() || !it->is_number_integer()) continue;
      const int port = it->get<int>();
      // Comparing addresses tells a port with no entry apart from one whose radio channel name is
      // empty.
      if (&radio_channel_name(port) == &kNoName) {
        radio_names_.emplace_back(port, json_text(radio["name"]));
      }
    }
  }
  try {
    int index = 0;
    for (const Json& radio : radio_channels) {
      // In each radio channel the console port ranks 0 and the radio port 1, so the console port
      // is more important. index is the entry's place in the list, counting skipped entries too,
      // so earlier radio channels take precedence.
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
        UdpRegistration reg;
        reg.port = port;
        reg.protocol = "RTP";
        reg.priority = priority;
        reg.bind_address = bind_address;
        reg.multicast_group = group;
        reg.scan_mode = scan_mode_;
        udp_->add_listener(reg, shared_from_this(), executor);
        // Only ports that were added are recorded, so the catch removes exactly those.
        ports_.push_back(port);
      }
      ++index;
    }
  } catch (...) {
    // A failure removes the ports already registered before rethrowing, so no listener is left
    // pointing at this input.
    remove_udp_listeners(*udp_, ports_, this, ch_.channel_id());
    ports_.clear();
    throw;
  }
}

void RtpInput::close() {
  {
    std::lock_guard lock(mutex_);
    // closed_ makes a second call return at once; an input built without a manager has nothing to
    // remove.
    if (closed_ || udp_ == nullptr) return;
    closed_ = true;
  }
  // Without mutex_: removing a port waits for its running handler, which takes it.
  remove_udp_listeners(*udp_, ports_, this, ch_.channel_id());
}

std::shared_ptr<InputSource> make_rtp_input(ChannelOps& ch,
                                            const boost::asio::any_io_executor& executor,
                                            const SourceServices& services) {
  if (services.udp == nullptr) throw std::runtime_error("no UDP listener manager");
  const Json device = ch.input_device();
  Json radio_channels =
      device.is_object() ? device.value("radio_channels", Json::array()) : Json::array();
  // A radio_channels value that is not an array counts as empty, and no ports are registered.
  if (!radio_channels.is_array()) radio_channels = Json::array();
  LOG_INFO("Setting up Mindshare RTP UDP input for channel {} with {} radio channels",
           ch.channel_id(), radio_channels.size());
  // The alias map gets its default capacity here.
  auto input = std::make_shared<RtpInput>(ch, services.udp, configured_scan_mode_of(device));
  input->register_ports(radio_channels, executor);
  return input;
}

}  // namespace vemo
