// A channel's sound-card input: the capture stream, the channel's audio queue,
// the capture loop that fills it and the VOX/PTT transmit loop that empties it.
//
// A stream that stays open but delivers nothing for 2 s while the capture
// loop runs is reopened: a watchdog on `executor` (the injected clock's
// timers) logs a warning and aborts the waiting read, and the capture thread
// opens the device again.
//
// Threads: built on the thread that builds channels; capture_loop and
// transmit_loop run on the channel's worker threads of one connection (the
// capture thread is the queue's only producer, the transmit thread its only
// consumer); close() runs in the channel's cleanup, after the workers ended.
// stream_mutex_ guards stream_ (held across a read); watch_mutex_ guards
// watched_, the stream the watchdog may abort; counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "audio/audio_system.h"
#include "sources/bounded_queue.h"
#include "channel/input_source.h"

namespace vemo {

class CaptureWatchdog;
class ChannelOps;
class Clock;
class ConfigStore;
class PageLink;
class ScannerSession;
class ScannerStatusSource;
struct SourceServices;

// One captured chunk and its UI level.
struct AudioItem {
  std::vector<std::int16_t> samples;
  double level = 0;
};

class SoundCardInput final : public InputSource {
 public:
  static constexpr std::size_t MAX_QUEUE_SIZE = 100;
  static constexpr double MIN_SEND_INTERVAL = 0.04;  // seconds

  // Opens the capture stream (running) on the configured device. Throws when
  // the stream cannot be opened or the device cannot be resolved. Without
  // `watch_executor` a stalled stream is not noticed.
  SoundCardInput(ChannelOps& ch, const SourceServices& services,
                 std::optional<boost::asio::any_io_executor> watch_executor = std::nullopt);
  ~SoundCardInput() override;

  bool has_capture() const override { return true; }
  void capture_loop(std::stop_token stop) override;
  void transmit_loop(std::stop_token stop) override;
  void add_state(Json& record) const override;
  void close() override;

  // The scanner whose status gates the transmit loop in "Uniden" mode (and
  // fills scannerInfo in the state record). Any thread.
  void set_scanner(std::shared_ptr<const ScannerStatusSource> scanner);
  // Builds this channel's scanner link on `executor`; it runs while the
  // channel's connection is open.
  void attach_scanner(const boost::asio::any_io_executor& executor);
  void on_connection_open() override;
  void on_connection_lost() override;

  BoundedQueue<AudioItem>& audio_queue() { return audio_queue_; }
  int overflow_count() const { return overflow_count_.load(); }
  int quiet_samples() const { return quiet_samples_.load(); }
  int reopen_count() const { return reopen_count_.load(); }

 private:
  void capture_once(std::stop_token stop, std::vector<std::int16_t>& buffer);
  void transmit_once(std::stop_token stop);
  void vox_transmission(std::stop_token stop, AudioItem first);
  void count_overflow();
  void stop_stream_if_active();
  std::unique_ptr<InputStream> open_stream();
  void reopen_stream();  // capture thread, after a stall
  void on_stall();       // the watchdog's executor
  void watch(InputStream* stream);

  std::shared_ptr<const ScannerStatusSource> scanner() const;

  ChannelOps& ch_;
  ConfigStore& config_;
  AudioSystem* const audio_;
  PageLink* const page_;  // for the scanner loop's texts; null in tests without a page
  std::shared_ptr<ScannerSession> session_;  // "Uniden" mode only
  mutable std::mutex scanner_mutex_;  // guards scanner_
  std::shared_ptr<const ScannerStatusSource> scanner_;
  std::mutex stream_mutex_;  // guards stream_
  std::unique_ptr<InputStream> stream_;
  std::mutex watch_mutex_;  // guards watched_
  InputStream* watched_ = nullptr;
  std::shared_ptr<CaptureWatchdog> watchdog_;  // null without a watch executor
  std::atomic<bool> reopen_requested_{false};
  std::atomic<bool> stream_lost_{false};  // a reopening failed: no stream until one opens
  std::atomic<int> reopen_count_{0};
  BoundedQueue<AudioItem> audio_queue_{MAX_QUEUE_SIZE};
  std::atomic<int> overflow_count_{0};
  std::atomic<int> quiet_samples_{0};
  std::atomic<bool> closed_{false};
};

// Opens the stream; in "Uniden" mode also builds the scanner link, which runs
// on `executor` (the channel's strand) while the connection is open.
std::shared_ptr<InputSource> make_sound_card_input(ChannelOps& ch,
                                                   const boost::asio::any_io_executor& executor,
                                                   const SourceServices& services);

}  // namespace vemo
