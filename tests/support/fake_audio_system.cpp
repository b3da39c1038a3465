/*
 * A scripted AudioSystem for tests, plus a PulseAudio device list that can be made unreachable.
 * Every open is recorded under the environment lock, together with the PULSE_SOURCE or PULSE_SINK
 * value at that moment, and can be made to fail. One FakeStream class serves both directions
 * through the FakeInput and FakeOutput wrappers. Its state is guarded by the system's mutex, and
 * its counters are kept on the system. Input reads take queued chunks in order, wait up to 20 ms
 * for one, and otherwise return silence. stall_open_inputs() freezes the streams opened so far
 * until they are aborted or closed.
 */
#include "support/fake_audio_system.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "audio/pulse_env.h"

namespace vemo::test {

void FakePulseDeviceList::set(std::vector<PulseEntry> sources, std::vector<PulseEntry> sinks) {
  std::lock_guard l(mutex_);
  sources_ = std::move(sources);
  sinks_ = std::move(sinks);
}

void FakePulseDeviceList::set_reachable(bool on) {
  std::lock_guard l(mutex_);
  reachable_ = on;
}

std::vector<PulseEntry> FakePulseDeviceList::list_sources() {
  std::lock_guard l(mutex_);
  // An unreachable list throws on every query, the way a refused server connection would.
  if (!reachable_) throw AudioError("PulseAudio: connection failed: Connection refused");
  return sources_;
}

std::vector<PulseEntry> FakePulseDeviceList::list_sinks() {
  std::lock_guard l(mutex_);
  if (!reachable_) throw AudioError("PulseAudio: connection failed: Connection refused");
  return sinks_;
}

// One fake stream class for both directions.
class FakeStream {
 public:
  // `number`: the input stream's place among those opened (0 for outputs).
  FakeStream(FakeAudioSystem& sys, std::uint64_t number) : sys_(sys), number_(number) {}

  void start() {
    // Start and stop on a closed stream throw, and neither counter moves.
    std::lock_guard l(sys_.mutex_);
    require_open();
    active_ = true;
    ++sys_.starts_;
  }
  void stop() {
    std::lock_guard l(sys_.mutex_);
    require_open();
    active_ = false;
    ++sys_.stops_;
  }
  bool is_active() const {
    std::lock_guard l(sys_.mutex_);
    return active_;
  }
  void close() {
    std::lock_guard l(sys_.mutex_);
    // Closing twice counts once in stream_closes().
    if (closed_) return;
    closed_ = true;
    active_ = false;
    ++sys_.closes_;
  }
  void abort() {
    {
      std::lock_guard l(sys_.mutex_);
      aborted_ = true;
      active_ = false;
      ++sys_.aborts_;
    }
    // Notified after the lock is released, which wakes a stalled read so that it throws "stream
    // aborted".
    sys_.input_cv_.notify_all();
  }
  void read(std::span<std::int16_t> samples) {
    std::unique_lock l(sys_.mutex_);
    require_open();
    // Streams numbered below the threshold are stalled. They wait until an abort or a close, at
    // most 10 s, and then always throw.
    if (number_ < sys_.stalled_below_) {
      // Bounded, so that a test whose watchdog never comes fails instead of hanging.
      sys_.input_cv_.wait_for(l, std::chrono::seconds(10), [&] { return aborted_ || closed_; });
      throw AudioError(aborted_ ? "stream aborted" : "stalled read gave up");
    }
    if (aborted_) throw AudioError("stream aborted");
    // Waits up to 20 ms for a chunk. On timeout the buffer stays zeroed, which is the silence an
    // idle device gives.
    sys_.input_cv_.wait_for(l, std::chrono::milliseconds(20),
                            [&] { return sys_.next_input_ < sys_.input_.size(); });
    // Zeroing first pads a short chunk. With a 960-sample buffer and a 100-sample chunk, samples
    // 100 to 959 stay 0. A longer chunk is cut to the buffer size, and its excess is lost.
    std::fill(samples.begin(), samples.end(), 0);
    if (sys_.next_input_ < sys_.input_.size()) {
      const auto& chunk = sys_.input_[sys_.next_input_++];
      std::copy_n(chunk.begin(), std::min(chunk.size(), samples.size()), samples.begin());
    }
  }
  void write(std::span<const std::int16_t> samples) {
    std::lock_guard l(sys_.mutex_);
    require_open();
    sys_.writes_.emplace_back(samples.begin(), samples.end());
  }

 private:
  void require_open() const {
    if (closed_) throw AudioError("stream is closed");
  }
  FakeAudioSystem& sys_;
  const std::uint64_t number_;
  // A fresh stream reports active before start() is called.
  bool active_ = true;  // guarded by sys_.mutex_, like the flags below
  bool closed_ = false;
  bool aborted_ = false;
};

namespace {

// Hands one FakeStream out through either interface.
struct FakeInput final : InputStream {
  // Each wrapper owns its FakeStream. The output side has no abort.
  std::unique_ptr<FakeStream> s;
  void start() override { s->start(); }
  void stop() override { s->stop(); }
  bool is_active() const override { return s->is_active(); }
  void read(std::span<std::int16_t> samples) override { s->read(samples); }
  void close() override { s->close(); }
  void abort() override { s->abort(); }
};
struct FakeOutput final : OutputStream {
  std::unique_ptr<FakeStream> s;
  void start() override { s->start(); }
  void stop() override { s->stop(); }
  bool is_active() const override { return s->is_active(); }
  void write(std::span<const std::int16_t> samples) override { s->write(samples); }
  void close() override { s->close(); }
};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // Unset gives nullopt, so a test can tell a missing variable from an empty one.
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

void FakeAudioSystem::set_host_apis(std::vector<HostApiFacts> apis) {
  std::lock_guard l(mutex_);
  apis_ = std::move(apis);
}

void FakeAudioSystem::set_devices(std::vector<DeviceFacts> devices) {
  std::lock_guard l(mutex_);
  devices_ = std::move(devices);
}

int FakeAudioSystem::add_device(const std::string& name, int inputs, int outputs, int host_api) {
  std::lock_guard l(mutex_);
  devices_.push_back({name, host_api, inputs, outputs});
  // The index of the device just appended, counting from 0.
  return static_cast<int>(devices_.size()) - 1;
}

void FakeAudioSystem::set_has_pulse(bool on) {
  std::lock_guard l(mutex_);
  has_pulse_ = on;
}

void FakeAudioSystem::set_fail_open(bool on) {
  std::lock_guard l(mutex_);
  fail_open_ = on;
}

void FakeAudioSystem::push_input(std::vector<std::int16_t> chunk) {
  {
    std::lock_guard l(mutex_);
    input_.push_back(std::move(chunk));
  }
  input_cv_.notify_all();
}

void FakeAudioSystem::stall_open_inputs() {
  std::lock_guard l(mutex_);
  // Every input opened so far (numbers 0 to inputs_opened_-1) stalls. With 2 opened, streams 0 and
  // 1 stall and stream 2 reads normally.
  stalled_below_ = inputs_opened_;
}

int FakeAudioSystem::stream_aborts() const {
  std::lock_guard l(mutex_);
  return aborts_;
}

std::size_t FakeAudioSystem::pending_input() const {
  std::lock_guard l(mutex_);
  // Chunks pushed but not yet read by any input stream.
  return input_.size() - next_input_;
}

std::vector<FakeAudioSystem::Open> FakeAudioSystem::opens() const {
  std::lock_guard l(mutex_);
  return opens_;
}

std::vector<std::vector<std::int16_t>> FakeAudioSystem::writes() const {
  std::lock_guard l(mutex_);
  return writes_;
}

int FakeAudioSystem::stream_starts() const {
  std::lock_guard l(mutex_);
  return starts_;
}

int FakeAudioSystem::stream_stops() const {
  std::lock_guard l(mutex_);
  return stops_;
}

int FakeAudioSystem::stream_closes() const {
  std::lock_guard l(mutex_);
  return closes_;
}

std::vector<HostApiFacts> FakeAudioSystem::host_apis() {
  std::lock_guard l(mutex_);
  return apis_;
}

std::vector<DeviceFacts> FakeAudioSystem::devices() {
  std::lock_guard l(mutex_);
  return devices_;
}

void FakeAudioSystem::record_open(bool input, std::optional<int> device, int rate, int frames,
                                  int channels) {
  // The real system reads the environment under this lock too.
  std::lock_guard env_lock(pulse_env_mutex());
  std::lock_guard l(mutex_);
  // A failing open throws before recording, so it never shows in opens().
  if (fail_open_) throw AudioError("Pa_OpenStream: Unanticipated host error");
  opens_.push_back({input, device, rate, frames, env(input ? "PULSE_SOURCE" : "PULSE_SINK"), channels});
}

std::unique_ptr<InputStream> FakeAudioSystem::open_input(std::optional<int> device, int rate,
                                                         int frames_per_buffer) {
  // Recorded first: a failing open throws before a stream number is used up. Numbers follow the
  // order of successful opens.
  record_open(true, device, rate, frames_per_buffer);
  auto in = std::make_unique<FakeInput>();
  std::uint64_t number;
  {
    std::lock_guard l(mutex_);
    number = inputs_opened_++;
  }
  in->s = std::make_unique<FakeStream>(*this, number);
  return in;
}

std::unique_ptr<OutputStream> FakeAudioSystem::open_output(std::optional<int> device, int rate,
                                                           int frames_per_buffer, int channels) {
  record_open(false, device, rate, frames_per_buffer, channels);
  auto out = std::make_unique<FakeOutput>();
  // The number only matters for reads, which outputs never do.
  out->s = std::make_unique<FakeStream>(*this, 0);
  return out;
}

PulseDeviceList* FakeAudioSystem::pulse_devices() {
  std::lock_guard l(mutex_);
  // Null stands for a system without PulseAudio.
  return has_pulse_ ? &pulse_ : nullptr;
}

}  // namespace vemo::test
