/*
 * Turns received messages into playback for one channel. handle_audio and handle_control find or
 * build an AudioPlayer for each sender key in entries_, key the radio as audio plays and keep the
 * shown sender names current. Every received message updates last_audio_time_. check_audio_timeout
 * uses that time to clear the names, release the radio and drop all players after kAudioTimeout of
 * silence. Failed player builds wait in failures_ with a doubling retry delay, and snapshot()
 * copies state for other threads under entries_mutex_.
 */
#include "receive/receiver.h"

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/config_store.h"
#include "base/logging.h"
#include "base/page_link.h"
#include "audio/level_meter.h"

namespace vemo {
namespace {

// The channel's `rx_jitter_ms`: absent means 0 (play on arrival); anything but
// a number from 0 to kMaxJitterCushionMs is logged and taken as 0.
int jitter_cushion_ms_of(const Json& record, const std::string& channel_id) {
  if (!record.is_object() || !record.contains("rx_jitter_ms")) return 0;
  const Json& value = record["rx_jitter_ms"];
  // Fractions are truncated, so 120.7 gives 120 ms.
  if (value.is_number() && value.get<double>() >= 0 && value.get<double>() <= Receiver::kMaxJitterCushionMs) {
    return static_cast<int>(value.get<double>());
  }
  LOG_WARNING("Channel {}: rx_jitter_ms must be a number from 0 to {}; received audio plays on arrival",
              channel_id, Receiver::kMaxJitterCushionMs);
  return 0;
}

}  // namespace

Receiver::Receiver(ReceiveContext ctx)
    : ctx_(std::move(ctx)),
      keyer_(ctx_.channel_id, ctx_.config.channel_record(ctx_.channel_id), ctx_.hid,
             [this] { return open_tone_stream(); }),
      jitter_cushion_ms_(jitter_cushion_ms_of(ctx_.config.channel_record(ctx_.channel_id), ctx_.channel_id)) {
  if (ctx_.audio) output_.emplace(ctx_.channel_id, ctx_.config, *ctx_.audio);
}

Receiver::~Receiver() { close(); }

Receiver::Entry* Receiver::find(const std::string& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  return it == entries_.end() ? nullptr : &*it;
}

bool Receiver::any_player() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.player != nullptr; });
}

std::unique_ptr<AudioPlayer> Receiver::build_player(const std::string& key) {
  if (!output_) throw AudioError("no audio system to play on");
  // The stream is opened before the decoder. A decoder failure is only logged, so the player is
  // still built without one, and handle_audio then reports it on every packet.
  auto stream = open_output_on(*ctx_.audio, output_->target());
  std::unique_ptr<OpusDecoder> decoder;
  try {
    decoder = std::make_unique<OpusDecoder>();
    LOG_INFO("Opus decoder ready for player {} on channel {}", key, ctx_.channel_id);
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Failed to create Opus decoder for player {}: {}", key, e.what());
  }
  return std::make_unique<AudioPlayer>(std::move(stream), std::move(decoder),
                                       jitter_cushion_ms_ * OpusDecoder::kRate / 1000);
}

// The PTT stream plays on the channel's output device, where the radio
// interface that listens for the tone also takes the received audio.
std::unique_ptr<OutputStream> Receiver::open_tone_stream() {
  if (!output_) throw AudioError("no audio system to play the PTT tone on");
  return open_output_on(*ctx_.audio, output_->target(), 2);
}

AudioPlayer* Receiver::ensure_player(const std::string& key, const char* origin) {
  Entry* entry = find(key);
  if (entry && entry->player) return entry->player.get();
  const double now = ctx_.clock.now();
  auto failure = failures_.find(key);
  if (failure != failures_.end() && now < failure->second.retry_at) return nullptr;
  // The limit applies only to new keys, since a sender with an ended entry or a pending retry is
  // already counted. Example: 60 entries and 4 failures make 64, so a new key is refused, and only
  // the first refusal logs until the next time-out.
  if (!entry && failure == failures_.end() && entries_.size() + failures_.size() >= kMaxSenders) {
    if (refused_senders_++ == 0) {
      LOG_WARNING("Channel {}: {} senders at once; ignoring further senders such as {} until the RX "
                  "audio times out",
                  ctx_.channel_id, kMaxSenders, key);
    }
    return nullptr;
  }
  std::unique_ptr<AudioPlayer> player;
  try {
    player = build_player(key);
  } catch (const std::exception& e) {
    // While builds keep failing, the delay doubles from kFirstRetryDelay up to kMaxRetryDelay:
    // 0.5, 1, 2, 4, 8, 8 s.
    double delay = failure == failures_.end() ? kFirstRetryDelay
                                              : std::min(failure->second.delay * 2, kMaxRetryDelay);
    failures_[key] = {now + delay, delay};
    LOG_EXCEPTION("error creating audio player on {} (next attempt for {} in {} s)", origin, key, delay);
    return nullptr;
  }
  if (failure != failures_.end()) failures_.erase(failure);
  AudioPlayer* raw = player.get();
  {
    // The lock is taken only for changes; reads on this thread need none, because no other thread
    // writes entries_.
    std::lock_guard l(entries_mutex_);
    if (entry) {
      entry->player = std::move(player);
    } else {
      entries_.push_back({key, std::move(player)});
    }
  }
  LOG_DEBUG("created audio player {} on {} for channel {}", key, origin, ctx_.channel_id);
  return raw;
}

void Receiver::clear_rx_level() {
  ctx_.page.updateAudioLevel(ctx_.channel_id, "rx", 0);
  if (ctx_.rx_level_cleared) ctx_.rx_level_cleared();
}

void Receiver::show_names(const std::string& text) {
  ctx_.page.updateSenderName(ctx_.channel_id, text);
  names_shown_ = !text.empty();
}

std::string Receiver::sender_name_text() const {
  std::string names;
  for (const auto& e : entries_) {
    // Ended entries and senders without a name are skipped; names A and B give "RX: A, B".
    if (!e.player || e.player->rx_source_name().empty()) continue;
    if (!names.empty()) names += ", ";
    names += e.player->rx_source_name();
  }
  return names.empty() ? "" : "RX: " + names;
}

void Receiver::close_player(const std::string& key, AudioPlayer& player, const char* why) {
  try {
    player.close_stream();
  } catch (const std::exception& e) {
    LOG_ERROR("Error closing AudioPlayer stream for {} on {} {}: {}", key, ctx_.channel_id, why, e.what());
  }
}

void Receiver::key_radio() {
  if (keyer_.method() == KeyingMethod::none) return;
  try {
    keyer_.key();
  } catch (const std::exception& e) {
    LOG_ERROR("Channel {}: keying the radio failed: {}", ctx_.channel_id, e.what());
  }
}

void Receiver::handle_control(const ReceivedControl& m, std::optional<double> arrived) {
  if (closed_) return;
  // Any control message, even one not of type 1, postpones the RX time-out.
  last_audio_time_ = arrived.value_or(ctx_.clock.now());
  if (!m.type_one) return;
  const std::string key = make_player_key(m.sending_member_id, m.channel_id, m.client_random_id);
  if (m.action == "tx_start") {
    key_radio();
    LOG_DEBUG("tx_start for player {} on channel {}", key, ctx_.channel_id);
    AudioPlayer* player = ensure_player(key, "tx_start");
    // Without a name, the player is still built but the shown names are left as they are.
    if (!m.source_name) return;
    if (player) player->set_rx_source_name(*m.source_name);
    // The timestamp moves even when no player could be built; the shown names then leave this
    // sender out.
    last_rx_timestamp_ = ctx_.clock.now();
    LOG_DEBUG("tx_start {}", *m.source_name);
    show_names(sender_name_text());
  } else if (m.action == "tx_end") {
    // The entry stays with a null player, so the sender still counts toward kMaxSenders and
    // appears in snapshots until the time-out.
    if (Entry* entry = find(key)) {
      clear_rx_level();
      if (entry->player) {
        close_player(key, *entry->player, "on tx_end");
        std::lock_guard l(entries_mutex_);
        entry->player.reset();
      }
      LOG_DEBUG("deleted audio player on tx_end");
    }
    // Another sender still heard keeps the radio keyed.
    if (keyer_.keyed() && !any_player()) keyer_.release();
    if (m.source_name) show_names(sender_name_text());
  }
}

void Receiver::handle_audio(std::span<const std::uint8_t> message, std::optional<double> arrived) {
  if (closed_) return;
  try {
    ReceivedPacket p = parse_received_packet(message);
    LOG_DEBUG("received audio data for channel {} from {} with packet_id {} and startTime {}",
              ctx_.channel_id, p.sending_member_id, p.packet_id, p.start_time_key);
    last_audio_time_ = arrived.value_or(ctx_.clock.now());
    const std::string key = make_player_key(p.sending_member_id, ctx_.channel_id, p.client_random_id);
    AudioPlayer* player = ensure_player(key, "audio packet");
    if (!player) return;  // logged when the build failed; skipped while it waits to retry
    if (!player->has_decoder()) {
      LOG_ERROR("Channel {}: Decoder not available for player {}", ctx_.channel_id, key);
      return;
    }
    // An empty result drops the packet as late; otherwise the value goes to conceal() before the
    // decoded samples are written.
    const std::optional<int> missing = player->packets_missing(p.packet_id);
    if (!missing) {
      LOG_DEBUG("Channel {}: packet {} of player {} arrived after a newer one; dropped", ctx_.channel_id,
                p.packet_id, key);
      return;
    }
    // Decoding comes first, so a packet that fails to decode never keys the radio.
    std::vector<std::int16_t> samples = player->decode(p.opus);
    // Keyed before the audio is queued, so the radio transmits its start too.
    key_radio();
    player->conceal(*missing);
    player->write(samples);
    if (ctx_.report_rx_level) ctx_.report_rx_level(ui_level_of(samples));
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Error handling audio data: {}", e.what());
  }
}

void Receiver::connection_changed() {
  if (closed_) return;
  keyer_.release();
  if (names_shown_) show_names("");
}

std::optional<double> Receiver::next_timeout() const {
  if (closed_) return std::nullopt;
  // With no entries, failures, names or keyed radio, a time-out would change nothing, so the
  // playback thread sleeps without a deadline.
  if (entries_.empty() && failures_.empty() && !names_shown_ && !keyer_.keyed()) return std::nullopt;
  return last_audio_time_.load() + kAudioTimeout;
}

std::vector<Receiver::Entry> Receiver::take_entries() {
  std::lock_guard l(entries_mutex_);
  return std::exchange(entries_, {});
}

void Receiver::check_audio_timeout(std::optional<double> at) {
  if (closed_) return;
  // The check acts only once strictly more than kAudioTimeout has passed. With last audio at 10.0,
  // it does not act at 10.75 but does act at 10.76.
  if (!(at.value_or(ctx_.clock.now()) - last_audio_time_.load() > kAudioTimeout)) return;
  if (names_shown_) {
    show_names("");
    LOG_INFO("Cleared sender name for channel {} due to RX audio timeout.", ctx_.channel_id);
    clear_rx_level();
  }
  if (keyer_.keyed()) {
    LOG_INFO("Disabling PTT on channel {} due to RX audio timeout.", ctx_.channel_id);
    keyer_.release();
  }
  // Failures and the refusal count reset even when there are no players, so after silence each
  // sender gets a fresh attempt and a new warning.
  failures_.clear();
  refused_senders_ = 0;
  if (entries_.empty()) return;
  LOG_INFO("RX audio timeout on channel {}. Cleaning up all active AudioPlayers as a precaution.",
           ctx_.channel_id);
  // Entries are taken out under the lock and closed afterwards, so snapshot() never waits on a
  // slow stream close.
  std::vector<Entry> removed = take_entries();
  for (auto& e : removed) {
    if (!e.player) continue;
    try {
      e.player->close_stream();
      LOG_INFO("Cleaned AudioPlayer stream for {} on channel {} due to global timeout.", e.key,
               ctx_.channel_id);
    } catch (const std::exception& ex) {
      LOG_ERROR("Error closing AudioPlayer stream for {} during timeout: {}", e.key, ex.what());
    }
    e.player.reset();
  }
  LOG_INFO("Finished cleaning AudioPlayers for channel {} after RX timeout.", ctx_.channel_id);
}

void Receiver::close() {
  if (closed_) return;
  closed_ = true;
  if (keyer_.keyed()) {
    try {
      keyer_.release();
    } catch (const std::exception& e) {
      LOG_ERROR("Error disabling radio PTT for channel {}: {}", ctx_.channel_id, e.what());
    }
  }
  std::vector<Entry> removed = take_entries();
  for (auto& e : removed) {
    if (!e.player) continue;
    try {
      e.player->close_stream();
      LOG_INFO("AudioPlayer stream closed for player {} on channel {}.", e.key, ctx_.channel_id);
    } catch (const std::exception& ex) {
      LOG_ERROR("Error closing AudioPlayer stream for {} on {}: {}", e.key, ctx_.channel_id, ex.what());
    }
    // Unlike the time-out path, close also releases each decoder, even when closing its stream
    // failed.
    e.player->release_decoder();
    LOG_INFO("Opus decoder released for player {} on channel {}.", e.key, ctx_.channel_id);
    e.player.reset();
  }
  failures_.clear();
  LOG_INFO("All AudioPlayers cleaned for channel {}.", ctx_.channel_id);
  try {
    // The PTT stream is closed only here; releases and time-outs leave it open for the next
    // transmission.
    keyer_.close_tone_stream();
    LOG_INFO("Playback audio released for channel {}.", ctx_.channel_id);
  } catch (const std::exception& e) {
    LOG_ERROR("Error releasing playback audio for channel {}: {}", ctx_.channel_id, e.what());
  }
}

Receiver::Snapshot Receiver::snapshot() const {
  Snapshot s;
  {
    std::lock_guard l(entries_mutex_);
    for (const auto& e : entries_) s.player_keys.push_back(e.key);
  }
  s.last_audio_time = last_audio_time_.load();
  double rx = last_rx_timestamp_.load();
  // The negative initial value means no tx_start has carried a name yet, so lastRxTimestamp is
  // left out.
  if (rx >= 0) s.last_rx_timestamp = rx;
  s.radio_ptt_status = keyer_.keyed();
  return s;
}

}  // namespace vemo
