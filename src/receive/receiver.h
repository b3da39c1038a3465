// The receive logic of one channel: a player per sender (first-insertion
// order), the names of the senders heard, the RX time-out and radio keying.
// It runs events one at a time on one thread (ReceivePath's playback thread);
// nothing here is queued or threaded.
//
// Threads: every method but snapshot() runs on the owner thread. snapshot()
// may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "receive/audio_player.h"
#include "receive/output_target.h"
#include "receive/radio_keyer.h"
#include "receive/receive_context.h"
#include "receive/received_messages.h"

namespace vemo {

class Receiver {
 public:
  static constexpr double kAudioTimeout = 0.75;
  // Senders held at once (players, ended entries and senders waiting for a
  // retry); further senders are ignored until the next time-out.
  static constexpr std::size_t kMaxSenders = 64;
  // Back-off between attempts to build a sender's player after a failure.
  static constexpr double kFirstRetryDelay = 0.5;
  static constexpr double kMaxRetryDelay = 8.0;
  // Largest `rx_jitter_ms` taken: the silence a new sender's playback starts
  // with, to absorb packets that arrive late.
  static constexpr int kMaxJitterCushionMs = 1000;

  explicit Receiver(ReceiveContext ctx);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // A relayed tx_start/tx_end. Notes its arrival (`arrived`, default now) as
  // the time of received audio, then acts on type 1 only.
  void handle_control(const ReceivedControl& message, std::optional<double> arrived = std::nullopt);
  // One binary message, noted as received audio at `arrived` (default now).
  // Never throws: a failure is logged "Error handling audio data: {error}"
  // and the message is dropped.
  void handle_audio(std::span<const std::uint8_t> message, std::optional<double> arrived = std::nullopt);
  // The connection opened, failed or closed: the radio is released and the
  // shown names are cleared.
  void connection_changed();
  // Once nothing has been received for more than kAudioTimeout before `at`
  // (default now): clears the shown names, releases the radio and removes
  // every player.
  void check_audio_timeout(std::optional<double> at = std::nullopt);
  // Clock time after which check_audio_timeout() would act; none while there
  // is nothing for it to do.
  std::optional<double> next_timeout() const;
  // Releases a keyed radio, closes every player and the PTT stream, with their
  // log lines. Idempotent; nothing is handled afterwards.
  void close();

  struct Snapshot {
    std::vector<std::string> player_keys;  // map order, ended entries included
    double last_audio_time = 0;
    std::optional<double> last_rx_timestamp;
    bool radio_ptt_status = false;
  };
  Snapshot snapshot() const;

  // "RX: " and the names of the senders with a player, in map order, joined
  // by ", "; "" when none has a name.
  std::string sender_name_text() const;
  bool radio_keyed() const { return keyer_.keyed(); }
  const std::string& channel_id() const { return ctx_.channel_id; }
  const Clock& clock() const { return ctx_.clock; }

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<AudioPlayer> player;  // null: ended
  };
  struct BuildFailure {
    double retry_at = 0;
    double delay = 0;
  };

  Entry* find(const std::string& key);
  // The key's player, built when the key is absent or ended. Null when building
  // fails, waits for its retry time or the sender limit is reached.
  AudioPlayer* ensure_player(const std::string& key, const char* origin);
  std::unique_ptr<AudioPlayer> build_player(const std::string& key);
  std::unique_ptr<OutputStream> open_tone_stream();
  bool any_player() const;
  // Empties the map, handing its entries to the caller.
  std::vector<Entry> take_entries();
  // Keys the radio by its method; a failure (the PTT stream) is logged and
  // playback goes on.
  void key_radio();
  // Sends the page an RX level of 0 and tells the channel's throttle.
  void clear_rx_level();
  void show_names(const std::string& text);
  void close_player(const std::string& key, AudioPlayer& player, const char* why);

  ReceiveContext ctx_;
  std::optional<OutputDeviceResolver> output_;
  RadioKeyer keyer_;
  const int jitter_cushion_ms_;
  bool closed_ = false;

  mutable std::mutex entries_mutex_;  // guards entries_ against snapshot(); the owner thread alone changes it
  std::vector<Entry> entries_;
  std::unordered_map<std::string, BuildFailure> failures_;
  bool names_shown_ = false;
  std::uint64_t refused_senders_ = 0;
  std::atomic<double> last_audio_time_{0.0};
  std::atomic<double> last_rx_timestamp_{-1.0};  // negative: none yet
};

}  // namespace vemo
