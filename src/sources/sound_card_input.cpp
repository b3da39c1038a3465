/*
 * Fills a channel's audio queue from a capture stream on one thread and empties it on another.
 * Chunks are sent under VOX gating or PTT state, or handed to UnidenLoop in "Uniden" mode. The
 * capture thread reads under stream_mutex_, feeds the watchdog and pushes chunks. When the
 * watchdog sees no reads, it sets reopen_requested_ and aborts the read, and the next capture_once
 * reopens the stream. The transmit thread spaces sends by MIN_SEND_INTERVAL, and in VOX mode keeps
 * a transmission open until VoxGate::hang_over reports enough quiet. In "Uniden" mode a
 * ScannerSession follows the connection and is closed before the stream.
 */
#include "sources/sound_card_input.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "base/config_number.h"
#include "base/constants.h"
#include "base/logging.h"
#include "base/stop_wait.h"
#include "audio/audio_devices.h"
#include "audio/level_meter.h"
#include "audio/pulse_env.h"
#include "channel/channel_ops.h"
#include "base/event_loop.h"
#include "sources/scanner_session.h"
#include "sources/source_services.h"
#include "sources/sound_card_input_watchdog.h"
#include "sources/uniden_loop.h"
#include "sources/vox_gate.h"

namespace vemo {
namespace {

using namespace std::chrono_literals;

constexpr int kCaptureRate = kRate;
constexpr std::size_t kCaptureFrames = kChunk;
// PulseAudio's name for whatever source is the server's default. A source
// literally named "default" does not exist on current servers, and opening
// on it fails with an unanticipated host error.
constexpr const char* kDefaultPulseSource = "@DEFAULT_SOURCE@";

// The longest quiet time that ends a VOX transmission.
constexpr double kMaxSilenceSeconds = 3600;

// A missing key and a value outside [0, max] both throw, with the channel id in the text. For
// example, audio_threshold 150 against a max of 100 throws.
double number_from_config(const ChannelOps& ch, const std::string& key, double max) {
  Json value = ch.config_value(key);
  if (value.is_null()) {
    throw std::runtime_error("channel " + ch.channel_id() + ": " + key + " is missing");
  }
  if (auto d = number_within(value, 0, max)) return *d;
  throw std::runtime_error(
      out_of_range_text("channel " + ch.channel_id() + ": " + key, value, 0, max));
}

double threshold_of(const ChannelOps& ch) { return number_from_config(ch, "audio_threshold", 100); }
// A quiet time of 0 s or less ends a transmission at the first quiet chunk.
double silence_time_of(const ChannelOps& ch) {
  Json value = ch.config_value("vox_silence_time");
  // A negative number becomes 0 here, before the range check, so -1 is accepted instead of thrown.
  // A non-number still goes to number_from_config and fails there.
  if (value.is_number() && value.get<double>() < 0) return 0;
  return number_from_config(ch, "vox_silence_time", kMaxSilenceSeconds);
}

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

}  // namespace

SoundCardInput::SoundCardInput(ChannelOps& ch, const SourceServices& ctx,
                               std::optional<boost::asio::any_io_executor> watch_executor)
    : ch_(ch), config_(ctx.config), audio_(ctx.audio), page_(ctx.page) {
  // The check comes before open_stream, which dereferences audio_.
  if (!audio_) throw AudioError("no audio system for channel " + ch.channel_id());
  stream_ = open_stream();
  if (watch_executor) {
    // Without an injected clock, the watchdog runs on the system clock.
    const Clock& clock = ctx.clock ? *ctx.clock : SystemClock::instance();
    // The callback captures `this`. close(), which the destructor calls, shuts the watchdog down
    // first.
    watchdog_ = CaptureWatchdog::create(clock, *watch_executor, [this] { on_stall(); });
  }
}

std::unique_ptr<InputStream> SoundCardInput::open_stream() {
  Json device = ch_.input_device();
  // Only a device whose name string starts with "pulse" counts as Pulse. For any other device,
  // PULSE_SOURCE is left alone.
  bool pulse = device.is_object() && device.contains("name") && device["name"].is_string() &&
               device["name"].get<std::string>().starts_with("pulse");
  std::string pulse_source = kDefaultPulseSource;
  if (pulse) {
    auto it = device.find("pulse_source_name");
    if (it != device.end() && it->is_string()) pulse_source = it->get<std::string>();
    LOG_INFO("PULSE_SOURCE {}", pulse_source);
  }
  // Resolved before the environment lock is taken: resolution saves the
  // configuration, and that lock must stay the innermost.
  std::optional<int> index =
      AudioDevices(*audio_, config_).get_configured_audio_device_index(ch_.channel_id(), "input");
  std::optional<LockedScopedEnv> env;
  // env is held across the open_input call below and released when the function returns.
  if (pulse) env.emplace("PULSE_SOURCE", pulse_source);
  return audio_->open_input(index, kCaptureRate, kCaptureFrames);
}

void SoundCardInput::watch(InputStream* stream) {
  std::lock_guard l(watch_mutex_);
  watched_ = stream;
}

void SoundCardInput::on_stall() {
  LOG_WARNING("No audio from the input device of channel {} for {} s; reopening it",
              ch_.channel_id(), CaptureWatchdog::kStallSeconds);
  // The flag is set before the abort, so the capture thread, when its read throws, sees it and
  // reopens instead of logging an error.
  reopen_requested_ = true;
  std::lock_guard l(watch_mutex_);
  // Only the stream registered through watch() is aborted. It is null during a reopening and after
  // close, so a stall then aborts nothing.
  if (watched_) watched_->abort();
}

void SoundCardInput::reopen_stream() {
  // The stream is unregistered first, so the watchdog cannot abort a stream that is being closed.
  watch(nullptr);
  std::lock_guard l(stream_mutex_);
  if (stream_) {
    try {
      stream_->close();
    } catch (const std::exception& e) {
      LOG_ERROR("Error closing input stream for channel {}: {}", ch_.channel_id(), e.what());
    }
    stream_.reset();
  }
  // Until a stream opens, every iteration tries again (after the failure pause).
  stream_lost_ = true;
  // If this throws, stream_lost_ stays true and stream_ stays null. The exception reaches
  // capture_loop, which logs it and waits 100 ms, and the next capture_once tries again.
  stream_ = open_stream();
  stream_lost_ = false;
  ++reopen_count_;
  LOG_INFO("Input stream for channel {} reopened.", ch_.channel_id());
  // Feeding the watchdog gives the new stream a full stall period before it is judged.
  if (watchdog_) watchdog_->fed();
  watch(stream_.get());
}

SoundCardInput::~SoundCardInput() { close(); }

void SoundCardInput::capture_loop(std::stop_token stop) {
  const std::string& id = ch_.channel_id();
  LOG_INFO("Starting sound card capture loop for channel {}", id);
  try {
    std::lock_guard l(stream_mutex_);
    if (!stream_) throw AudioError("input stream is closed");
    // The constructor opens the stream running, so it is started here only if it is not already
    // active.
    if (!stream_->is_active()) stream_->start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to start the input stream of channel %s\n%s\n", id.c_str(),
                 log::describe(e).c_str());
    stop_stream_if_active();
    return;
  }
  std::vector<std::int16_t> buffer(kCaptureFrames);
  if (watchdog_) {
    {
      std::lock_guard l(stream_mutex_);
      // The stream is registered under stream_mutex_, so the watchdog is given the stream that is
      // current.
      watch(stream_.get());
    }
    watchdog_->arm();
  }
  while (!stop.stop_requested() && ch_.connected()) {
    try {
      capture_once(stop, buffer);
    } catch (const std::exception& e) {
      // A read the watchdog aborted is followed by the reopening at once.
      if (reopen_requested_) continue;
      LOG_ERROR("Error in capture loop for channel {}: {}", id, e.what());
      wait_for_stop(stop, 100ms);
    }
  }
  LOG_INFO("Sound card capture loop ended for channel {}", id);
  if (watchdog_) {
    watchdog_->disarm();
    watch(nullptr);
  }
  stop_stream_if_active();
}

void SoundCardInput::capture_once(std::stop_token stop, std::vector<std::int16_t>& buffer) {
  const std::string& id = ch_.channel_id();
  if (!ch_.connected()) {
    wait_for_stop(stop, 100ms);
    return;
  }
  // exchange clears the request, so one stall leads to one reopening.
  if (reopen_requested_.exchange(false) || stream_lost_) reopen_stream();
  {
    std::lock_guard l(stream_mutex_);
    if (!stream_) throw AudioError("input stream is closed");
    // The lock is held across the blocking read. The watchdog aborts through watched_ under
    // watch_mutex_, not stream_mutex_, so it can interrupt this read.
    stream_->read(buffer);
  }
  if (watchdog_) watchdog_->fed();
  double level = ui_level_of(buffer);
  std::size_t size = audio_queue_.size();
  LOG_DEBUG("Channel {} audio_queue size before put: {}", id, size);
  // When the queue is full, the chunk is dropped and counted instead of waiting.
  if (size >= MAX_QUEUE_SIZE) {
    LOG_WARNING("Queue too full ({}), dropping chunk for channel {}", size, id);
    count_overflow();
    return;
  }
  if (ch_.config_value("mode") == "VOX") ch_.update_gui_level("tx", level);
  // push_for waits up to 50 ms. A push that fails because a stop was requested is not counted as
  // an overflow.
  if (!audio_queue_.push_for(AudioItem{buffer, level}, 50ms, stop)) {
    if (stop.stop_requested()) return;
    LOG_WARNING("Audio queue full on put, dropping chunk for channel {}", id);
    ++overflow_count_;
  }
}

void SoundCardInput::count_overflow() {
  int total = ++overflow_count_;
  // Only every tenth overflow is logged, for example at totals 10, 20 and 30. Drops on put raise
  // the counter directly and are not part of this logging.
  if (total % 10 == 0) {
    LOG_WARNING("Total overflows for channel {}: {}", ch_.channel_id(), total);
  }
}

void SoundCardInput::stop_stream_if_active() {
  try {
    std::lock_guard l(stream_mutex_);
    if (stream_ && stream_->is_active()) stream_->stop();
  } catch (const std::exception& e) {
    LOG_ERROR("Error stopping input stream for channel {}: {}", ch_.channel_id(), e.what());
  }
}

void SoundCardInput::set_scanner(std::shared_ptr<const ScannerStatusSource> scanner) {
  std::lock_guard l(scanner_mutex_);
  scanner_ = std::move(scanner);
}

std::shared_ptr<const ScannerStatusSource> SoundCardInput::scanner() const {
  std::lock_guard l(scanner_mutex_);
  return scanner_;
}

void SoundCardInput::transmit_loop(std::stop_token stop) {
  if (ch_.config_value("mode") == "Uniden") {
    // The local shared_ptr keeps the scanner alive for the whole run. A later set_scanner does not
    // reach a loop that is already running.
    auto scanner = this->scanner();
    if (!page_) throw std::runtime_error("no page link for the scanner loop");
    UnidenLoop(ch_, audio_queue_, scanner.get(), *page_).run(stop);
    return;
  }
  LOG_INFO("starting transmit loop");
  while (!stop.stop_requested() && ch_.connected()) {
    try {
      transmit_once(stop);
    } catch (const std::exception& e) {
      LOG_EXCEPTION("Error in transmit loop: {}", e.what());
      wait_for_stop(stop, 60ms);
    }
  }
  LOG_INFO("Transmit loop ended");
}

void SoundCardInput::transmit_once(std::stop_token stop) {
  std::optional<AudioItem> item = audio_queue_.pop_for(100ms, stop);
  if (!item) {
    wait_for_stop(stop, 60ms);
    return;
  }
  double since_last = ch_.now() - ch_.last_send_time();
  // For example, a send 0.01 s ago leads to a wait of 0.03 s before this chunk is handled.
  if (since_last < MIN_SEND_INTERVAL) wait_for_stop(stop, seconds(MIN_SEND_INTERVAL - since_last));

  Json mode = ch_.config_value("mode");
  if (mode == "VOX") {
    ch_.update_gui_level("tx", item->level);
    // A chunk below the threshold is dropped and no transmission starts.
    if (!VoxGate::opens(item->level, threshold_of(ch_))) return;
    // Checked before tx_start so that a bad value never leaves a transmission
    // open without audio.
    silence_time_of(ch_);
    vox_transmission(stop, std::move(*item));
  } else if (mode == "PTT") {
    // PTT chunks are sent only while the server reports PTT on. Others are dropped.
    if (ch_.server_ptt_status()) {
      ch_.send_audio_packet(item->samples, ch_.now());
      ch_.update_gui_level("tx", item->level);
    }
  }
}

void SoundCardInput::vox_transmission(std::stop_token stop, AudioItem first) {
  // An open transmission is continued rather than started a second time.
  if (!ch_.is_transmitting()) ch_.start_transmission();
  quiet_samples_ = 0;
  std::optional<AudioItem> current = std::move(first);
  try {
    // silence_time_of is read again on each pass, so a config change takes effect during a
    // transmission. A bad value throws into the catch, which ends the transmission.
    while (!VoxGate::hang_over(quiet_samples_, silence_time_of(ch_)) &&
           ch_.connected() && !stop.stop_requested()) {
      // The first pass sends the chunk that opened the gate. Later passes send the last chunk
      // popped, including quiet chunks still inside the hang time.
      if (current) ch_.send_audio_packet(current->samples, ch_.now());
      current = audio_queue_.pop_for(60ms, stop);
      if (current) {
        ch_.update_gui_level("tx", current->level);
        if (VoxGate::quiet(current->level, threshold_of(ch_))) {
          ++quiet_samples_;
        } else {
          quiet_samples_ = 0;
        }
      } else {
        // An empty pop also counts as quiet, so a capture that delivers nothing still ends the
        // transmission.
        ++quiet_samples_;
        wait_for_stop(stop, 10ms);
      }
    }
  } catch (...) {
    // The transmission is stopped on any exception before the rethrow, so an error never leaves it
    // open.
    ch_.stop_transmission();
    throw;
  }
  ch_.stop_transmission();
}

void SoundCardInput::add_state(Json& record) const {
  record["quiet_samples"] = quiet_samples_.load();
  record["overflow_count"] = overflow_count_.load();
  // scannerInfo is added only when a scanner is set. It is null when the status is missing or
  // stale.
  if (auto scanner = this->scanner()) record["scannerInfo"] = scanner->scanner_info();
}

void SoundCardInput::attach_scanner(const boost::asio::any_io_executor& executor) {
  ScannerSession::Options options;
  options.channel_id = ch_.channel_id();
  // What the link reads of the channel's live record.
  options.channel_record = [&ch = ch_] {
    return Json{{"mode", ch.config_value("mode")},
                {"radio_data_connection", ch.config_value("radio_data_connection")}};
  };
  session_ = ScannerSession::create(executor, std::move(options));
  // The session also serves as the status source for the transmit loop and the state record.
  set_scanner(session_);
}

void SoundCardInput::on_connection_open() {
  if (session_) session_->start();
}

void SoundCardInput::on_connection_lost() {
  if (!session_) return;
  session_->stop();
  // The status is cleared after the stop, so the state record and the scanner loop see no status
  // left over from the lost connection.
  session_->clear_status();
}

void SoundCardInput::close() {
  // exchange makes close run once. The destructor's call after an explicit close does nothing.
  if (closed_.exchange(true)) return;
  const std::string& id = ch_.channel_id();
  if (watchdog_) watchdog_->shutdown();
  watch(nullptr);
  if (session_) {
    // Released before the stream; a new channel on the same port waits for it,
    // unless this runs on the event loop, where waiting would hold the release up.
    session_->close();
    if (!EventLoop::on_loop_thread() && !session_->wait_closed(std::chrono::seconds(2))) {
      LOG_WARNING("Scanner link of channel {} did not close within 2 s", id);
    }
  }
  {
    std::lock_guard l(stream_mutex_);
    if (stream_) {
      try {
        if (stream_->is_active()) stream_->stop();
        stream_->close();
        LOG_INFO("Input stream for channel {} is closed.", id);
      } catch (const std::exception& e) {
        LOG_ERROR("Error closing input stream for channel {}: {}", id, e.what());
      }
      stream_.reset();
    }
  }
  // PortAudio stays initialised for the whole process; the channel's share of
  // it ends here.
  LOG_INFO("Capture audio instance for channel {} is terminated.", id);
  // Chunks still queued are discarded, and none is sent after close.
  audio_queue_.clear();
  LOG_INFO("Audio queue cleared for channel {}.", id);
}

std::shared_ptr<InputSource> make_sound_card_input(ChannelOps& ch,
                                                   const boost::asio::any_io_executor& executor,
                                                   const SourceServices& services) {
  auto input = std::make_shared<SoundCardInput>(ch, services, executor);
  // Only "Uniden" mode builds a session. In any other mode session_ stays null, and the connection
  // hooks do nothing.
  if (ch.config_value("mode") == "Uniden") input->attach_scanner(executor);
  return input;
}

}  // namespace vemo
