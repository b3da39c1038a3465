/*
 * Handles simplestream datagrams for one channel: each is parsed, filtered by talkgroup and
 * dispatched on its event to start a transmission, end one or carry audio. Audio bytes become
 * samples, are resampled to kSampleRate when the feed rate differs, gather in pending_ and go out
 * a piece at a time. flush_pending_audio empties the resampler and the buffer when the followed
 * talkgroup changes or a call ends, sending only while a transmission runs. Exceptions from a
 * datagram stop at on_datagram and are logged at a limited rate.
 */
#include "sources/trunk_recorder_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/logging.h"
#include "audio/level_meter.h"
#include "sources/simplestream_datagram.h"
#include "sources/udp_input_ports.h"
#include "sources/udp_socket_manager.h"

namespace vemo {
namespace {

// Integers pass as they are; floats are truncated when their magnitude is below 9e18, so they fit
// in int64; strings go through std::stoll, which throws on text without a number. Anything else
// throws.
std::int64_t talkgroup_number(const Json& talkgroup) {
  if (talkgroup.is_number_integer()) return talkgroup.get<std::int64_t>();
  if (talkgroup.is_number_float()) {
    double v = talkgroup.get<double>();
    if (std::abs(v) < 9.0e18) return static_cast<std::int64_t>(v);
  }
  if (talkgroup.is_string()) return std::stoll(talkgroup.get<std::string>());
  throw std::invalid_argument("talkgroup is not a number: " + talkgroup.dump());
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? *value : "None";
}

}  // namespace

bool is_higher_priority(const Json& lst, const Json& first, const Json& second) {
  // Compares first occurrences: with [10, 20, 30], 10 before 30 is true, 30 before 10 is false,
  // and 10 before 40 is false because 40 is absent.
  if (!lst.is_array() || first == second) return false;
  auto a = std::find(lst.begin(), lst.end(), first);
  auto b = std::find(lst.begin(), lst.end(), second);
  if (a == lst.end() || b == lst.end()) return false;
  return a < b;
}

TrunkRecorderInput::TrunkRecorderInput(ChannelOps& channel, UDPSocketManager* udp, int port,
                                       Json talkgroups, std::optional<std::string> scan_mode)
    : ch_(channel),
      udp_(udp),
      port_(port),
      talkgroups_(std::move(talkgroups)),
      scan_mode_(std::move(scan_mode)) {}

TrunkRecorderInput::~TrunkRecorderInput() = default;

void TrunkRecorderInput::register_port(const std::string& configured_scan_mode,
                                       const boost::asio::any_io_executor& executor) {
  UdpRegistration reg;
  reg.port = port_;
  reg.protocol = "trunk_recorder";
  reg.scan_mode = configured_scan_mode;
  udp_->add_listener(reg, shared_from_this(), executor);
}

// With no followed talkgroup there is no call to end, so repeated silences log nothing.
void TrunkRecorderInput::on_silence(int) {
  CallState& call = ch_.call_state();
  if (!call.current_talkgroup()) return;
  call.clear();
  if (ch_.is_transmitting()) ch_.stop_transmission();
  LOG_INFO("Channel {} timed out - no UDP packets received for 0.5 seconds", ch_.channel_id());
}

void TrunkRecorderInput::on_datagram(int, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  try {
    handle(data);
  } catch (const std::exception& e) {
    // Junk from anyone who can reach the port must not flood the log: a line
    // a second, with the count of those held back.
    std::uint64_t held_back = 0;
    if (!failure_log_.allow(ch_.now(), held_back)) return;
    if (held_back == 0) {
      LOG_EXCEPTION("Error handling trunk recorder audio: {}", e.what());
    } else {
      LOG_EXCEPTION(
          "Error handling trunk recorder audio: {} ({} more failed datagrams since the last "
          "report)",
          e.what(), held_back);
    }
  }
}

void TrunkRecorderInput::handle(std::span<const std::uint8_t> data) {
  SimplestreamDatagram datagram = parse_simplestream(data);
  const Json& metadata = datagram.metadata;
  // at throws when the talkgroup is missing; a datagram for another talkgroup is dropped whole,
  // its events included.
  if (!select_talkgroup(metadata.at("talkgroup"))) return;
  const std::string source = source_text(metadata);

  std::string event;
  auto it = metadata.find("event");
  if (it != metadata.end()) {
    event = it->get<std::string>();
  } else if (!datagram.audio.empty()) {
    event = "audio";  // some feeds leave the event out of plain audio blocks
  } else {
    throw std::runtime_error("metadata has no event");
  }

  if (event == "audio") {
    on_audio(metadata, datagram.audio, source);
  } else if (event == "call_start") {
    on_call_start(metadata, source);
  } else if (event == "call_end") {
    flush_pending_audio();
    ch_.stop_transmission();
  } else {
    LOG_INFO("Received UDP message: {}", metadata.dump());
  }
}

bool TrunkRecorderInput::select_talkgroup(const Json& talkgroup) {
  // Matching is by JSON equality, so a list entry "100" does not match a numeric talkgroup 100.
  if (!talkgroups_.is_array() ||
      std::find(talkgroups_.begin(), talkgroups_.end(), talkgroup) == talkgroups_.end()) {
    return false;
  }
  CallState& call = ch_.call_state();
  const std::optional<std::int64_t> current = call.current_talkgroup();
  const std::int64_t number = talkgroup_number(talkgroup);
  // The followed talkgroup always passes. Another passes on a free channel, or in priority mode
  // when it stands earlier in the list: with [10, 20] while following 20, a datagram for 10 takes
  // over, while following 10, one for 20 is dropped. Both sides are compared as JSON integers, so
  // string entries in the list never pre-empt.
  if (current && number == *current) return true;
  if (current && !(scan_mode_ == "priority" &&
                   is_higher_priority(talkgroups_, Json(number), Json(*current)))) {
    return false;
  }
  // A new talkgroup (free channel or pre-emption): audio held from the one
  // before goes out first while a transmission runs, or is dropped.
  flush_pending_audio();
  call.set_current_talkgroup(number);
  return true;
}

std::string TrunkRecorderInput::source_text(const Json& metadata) const {
  std::string unit;
  auto src = metadata.find("src");
  if (src != metadata.end() && *src != -1) unit = json_text(*src);
  // Without scan mode the source is the unit alone, empty when src is missing or -1. In scan mode
  // it is the tags joined by commas, then a space and the unit (e.g. Fire, EMS 1234), or empty
  // when there are no tags.
  if (!scan_mode_) return unit;
  auto tags = metadata.find("patched_talkgroup_tags");
  if (tags == metadata.end() || tags->is_null()) return "";
  std::string text;
  for (const Json& tag : tags->get<std::vector<Json>>()) {
    if (!text.empty()) text += ", ";
    text += tag.get<std::string>();
  }
  return text + " " + unit;
}

void TrunkRecorderInput::on_audio(const Json& metadata, std::span<const std::uint8_t> audio,
                                  const std::string& source) {
  const Json& rate_value = metadata.at("audio_sample_rate");
  const double rate = rate_value.get<double>();
  LOG_DEBUG("Received UDP message: {} with audio_data length {} and audio_sample_rate {}",
            metadata.dump(), audio.size(), rate_value.dump());
  // Written negated so that NaN is refused too.
  if (!(rate > 0)) throw std::invalid_argument("audio_sample_rate must be positive");
  if (audio.size() / 2.0 / rate * 1000.0 / kPacketDurationMs > 1) {
    LOG_DEBUG("audio_data length {}", audio.size());
  }
  if (rate < kMinFeedRate || rate > kMaxFeedRate) {
    throw std::invalid_argument(fmt::format("unsupported audio_sample_rate {}", rate));
  }

  samples_from_le_bytes(audio, samples_);
  const std::vector<std::int16_t>& samples = samples_;
  // A resampler left from another feed rate is drained first, so its tail goes into pending_ ahead
  // of these samples.
  if (rate == kSampleRate) {
    if (resampler_) {
      std::vector<std::int16_t> tail;
      resampler_->drain(tail);
      resampler_.reset();
      pending_.append(tail);
    }
    pending_.append(samples);
  } else {
    std::vector<std::int16_t> converted;
    // A rate change within a call drains the old resampler into converted, ahead of the new rate's
    // output.
    if (resampler_ && resampler_->input_rate() != rate) {
      resampler_->drain(converted);
      resampler_.reset();
    }
    if (!resampler_) resampler_ = std::make_unique<StreamResampler>(rate, kSampleRate);
    resampler_->process(samples, converted);
    pending_.append(converted);
  }

  // When no source is current, the first piece starts a transmission named by source, so audio
  // that arrives without a call_start still goes out.
  while (pending_.take_piece(piece_)) {
    if (!ch_.call_state().current_source()) ch_.start_transmission(source);
    send_piece(piece_);
  }
  if (audio.size() % 2 != 0) throw std::invalid_argument("audio data has an odd number of bytes");
}

void TrunkRecorderInput::on_call_start(const Json& metadata, const std::string& source) {
  const Json& src = metadata.at("src");
  CallState& call = ch_.call_state();
  const std::optional<std::string> current = call.current_source();
  LOG_INFO("Received call_start event for channel {} with source {}, current source {}",
           ch_.channel_id(), src.dump(), optional_text(current));
  // A src of -1, or the current unit, keeps the source. Another unit flushes and stops any running
  // transmission, then becomes the current source. The transmission is started in every case and
  // the active time recorded.
  if (src != -1 && json_text(src) != current) {
    if (current) {
      flush_pending_audio();
      ch_.stop_transmission();
    }
    call.set_current_source(json_text(src));
  }
  last_active_time_.store(ch_.now());
  ch_.start_transmission(source);
}

void TrunkRecorderInput::send_piece(std::span<const std::int16_t> piece) {
  ch_.send_audio_packet(piece, ch_.now());
  ch_.update_gui_level("tx", ui_level_of(piece));
}

void TrunkRecorderInput::flush_pending_audio() {
  std::lock_guard lock(mutex_);
  if (resampler_) {
    std::vector<std::int16_t> tail;
    resampler_->drain(tail);
    resampler_.reset();
    pending_.append(tail);
  }
  // Held audio and resampler state are cleared even when no transmission runs; the pieces are then
  // discarded. take_padded_rest yields the remainder shorter than a piece as one last piece.
  const bool sending = ch_.is_transmitting();
  while (pending_.take_piece(piece_)) {
    if (sending) send_piece(piece_);
  }
  if (pending_.take_padded_rest(piece_) && sending) send_piece(piece_);
}

void TrunkRecorderInput::add_state(Json& record) const {
  record["scan_mode"] = scan_mode_ ? Json(*scan_mode_) : Json(nullptr);
  record["last_active_time"] = last_active_time_.load();
}

void TrunkRecorderInput::close() {
  // exchange lets only the first close remove the listener; an input without a UDP manager has
  // nothing to remove.
  if (closed_.exchange(true) || udp_ == nullptr) return;
  remove_udp_listeners(*udp_, {port_}, this, ch_.channel_id());
}

std::shared_ptr<InputSource> make_trunk_recorder_input(ChannelOps& ch,
                                                       const boost::asio::any_io_executor& executor,
                                                       const SourceServices& services) {
  if (services.udp == nullptr) throw std::runtime_error("no UDP listener manager");
  const Json device = ch.input_device();
  const int port = device.contains("port") ? port_from_json(device["port"], "port") : 5000;
  Json talkgroups = device.value("talkgroups", Json::array());
  if (!talkgroups.is_array()) talkgroups = Json::array();
  const std::string configured_scan_mode = configured_scan_mode_of(device);
  std::optional<std::string> scan_mode;
  // Scan mode exists only with two or more talkgroups and defaults to scan; the configured value
  // still goes to the port registration unchanged.
  if (talkgroups.size() > 1) {
    auto it = device.find("scan_mode");
    scan_mode = (it != device.end() && !it->is_null()) ? json_text(*it) : std::string("scan");
  }
  LOG_INFO("Setting up Trunk Recorder input for channel {}", ch.channel_id());
  LOG_INFO("Port: {}", port);
  LOG_INFO("Talkgroups: {}", talkgroups.dump());
  LOG_INFO("Scan Mode: {}", optional_text(scan_mode));

  auto input = std::make_shared<TrunkRecorderInput>(ch, services.udp, port, std::move(talkgroups),
                                                    std::move(scan_mode));
  // Registration follows construction because register_port calls shared_from_this, which needs an
  // owning shared_ptr.
  input->register_port(configured_scan_mode, executor);
  return input;
}

}  // namespace vemo
