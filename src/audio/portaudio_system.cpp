#include "audio/portaudio_system.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "audio/pulse_device_list.h"
#include "audio/pulse_env.h"

namespace vemo {
namespace {

[[noreturn]] void fail(const char* what, PaError err) {
  std::string text = std::string(what) + ": " + Pa_GetErrorText(err);
  if (err == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info && info->errorText && info->errorText[0]) text += std::string(" (") + info->errorText + ")";
  }
  throw AudioError(text);
}

// Pa_Initialize once for the life of the process. A failure is not latched:
// the next PortAudioSystem tries again.
void ensure_initialised() {
  static std::mutex mutex;
  static bool initialised = false;
  std::lock_guard l(mutex);
  if (initialised) return;
  std::lock_guard env_lock(pulse_env_mutex());
  PaError err = Pa_Initialize();
  if (err != paNoError) fail("Pa_Initialize", err);
  initialised = true;
}

PaStream* open_stream(std::optional<int> device, int rate, int frames, bool input,
                      int channels = 1) {
  std::lock_guard env_lock(pulse_env_mutex());
  PaDeviceIndex index = device ? *device
                               : (input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice());
  if (index == paNoDevice) fail(input ? "no default input device" : "no default output device", paInvalidDevice);
  const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
  if (!info) fail("Pa_GetDeviceInfo", paInvalidDevice);
  PaStreamParameters params{};
  params.device = index;
  params.channelCount = channels;
  params.sampleFormat = paInt16;
  params.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
  PaStream* stream = nullptr;
  PaError err = Pa_OpenStream(&stream, input ? &params : nullptr, input ? nullptr : &params, rate,
                              static_cast<unsigned long>(frames), paClipOff, nullptr, nullptr);
  if (err != paNoError) fail("Pa_OpenStream", err);
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    Pa_CloseStream(stream);
    fail("Pa_StartStream", err);
  }
  return stream;
}

// Shared by both directions; the owner serializes calls.
class PaStreamHandle {
 public:
  explicit PaStreamHandle(PaStream* s) : stream_(s) {}
  ~PaStreamHandle() {
    try {
      close();
    } catch (const AudioError&) {
      // Nothing left to release; the owner already logged or ignored it.
    }
  }

  void start() {
    require_open();
    PaError err = Pa_StartStream(stream_);
    if (err != paNoError && err != paStreamIsNotStopped) fail("Pa_StartStream", err);
  }
  void stop() {
    require_open();
    PaError err = Pa_StopStream(stream_);
    if (err != paNoError && err != paStreamIsStopped) fail("Pa_StopStream", err);
  }
  bool is_active() const { return stream_ && Pa_IsStreamActive(stream_) == 1; }
  void close() {
    if (!stream_) return;
    std::lock_guard env_lock(pulse_env_mutex());
    PaError err = Pa_CloseStream(stream_);
    stream_ = nullptr;
    if (err != paNoError) fail("Pa_CloseStream", err);
  }
  PaStream* get() const {
    require_open();
    return stream_;
  }

 private:
  void require_open() const {
    if (!stream_) throw AudioError("stream is closed");
  }
  PaStream* stream_;
};

class PaInputStream final : public InputStream {
 public:
  explicit PaInputStream(PaStream* s) : h_(s) {}
  void start() override { h_.start(); }
  void stop() override { h_.stop(); }
  bool is_active() const override { return h_.is_active(); }
  void read(std::span<std::int16_t> samples) override {
    if (aborted_) throw AudioError("Pa_ReadStream: stream aborted");
    PaError err = Pa_ReadStream(h_.get(), samples.data(), samples.size());
    if (aborted_) throw AudioError("Pa_ReadStream: stream aborted");
    if (err != paNoError && err != paInputOverflowed) fail("Pa_ReadStream", err);
  }
  void close() override { h_.close(); }
  // Pa_AbortStream stops the device at once. A read waiting in the host API
  // is not always woken by it (ALSA's PulseAudio plugin keeps waiting for a
  // source that delivers nothing); such a read fails when it returns.
  void abort() override {
    aborted_ = true;
    Pa_AbortStream(h_.get());
  }

 private:
  PaStreamHandle h_;
  std::atomic<bool> aborted_{false};
};

// Through ALSA's "pulse" device the first buffer written after a start and
// the last one before a stop never reach the sink (about 0.25 s and 0.2 s of
// a 1 s transmission), so the stream pads both ends with a buffer of silence:
// what is lost is silence, and the samples the caller writes are all heard.
class PaOutputStream final : public OutputStream {
 public:
  PaOutputStream(PaStream* s, int channels) : h_(s), channels_(channels) {
    const PaStreamInfo* info = Pa_GetStreamInfo(s);
    const double buffer_seconds = info ? 2 * info->outputLatency : 0.24;
    const double rate = info && info->sampleRate > 0 ? info->sampleRate : 16000;
    padding_frames_ = static_cast<unsigned long>(std::clamp(buffer_seconds, 0.06, 0.5) * rate);
  }
  void start() override {
    h_.start();
    written_since_start_ = false;
  }
  void stop() override {
    if (written_since_start_ && h_.is_active()) write_silence();
    written_since_start_ = false;
    h_.stop();
  }
  bool is_active() const override { return h_.is_active(); }
  void write(std::span<const std::int16_t> samples) override {
    if (!written_since_start_) {
      written_since_start_ = true;
      write_silence();
    }
    write_frames(samples.data(), samples.size() / channels_);
  }
  void close() override { h_.close(); }

 private:
  void write_frames(const std::int16_t* data, unsigned long frames) {
    PaError err = Pa_WriteStream(h_.get(), data, frames);
    if (err != paNoError && err != paOutputUnderflowed) fail("Pa_WriteStream", err);
  }
  void write_silence() {
    const std::vector<std::int16_t> silence(padding_frames_ * channels_, 0);
    write_frames(silence.data(), padding_frames_);
  }

  PaStreamHandle h_;
  unsigned long channels_;
  unsigned long padding_frames_ = 0;
  // The stream opens started; the first write pads its start.
  bool written_since_start_ = false;
};

}  // namespace

PortAudioSystem::PortAudioSystem() : pulse_(make_pulse_device_list()) { ensure_initialised(); }

PortAudioSystem::~PortAudioSystem() = default;

std::vector<HostApiFacts> PortAudioSystem::host_apis() {
  PaHostApiIndex count = Pa_GetHostApiCount();
  if (count < 0) fail("Pa_GetHostApiCount", count);
  std::vector<HostApiFacts> apis;
  for (PaHostApiIndex i = 0; i < count; ++i) {
    const PaHostApiInfo* info = Pa_GetHostApiInfo(i);
    apis.push_back({info && info->name ? info->name : ""});
  }
  return apis;
}

std::vector<DeviceFacts> PortAudioSystem::devices() {
  PaDeviceIndex count = Pa_GetDeviceCount();
  if (count < 0) fail("Pa_GetDeviceCount", count);
  std::vector<DeviceFacts> devices;
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info) fail("Pa_GetDeviceInfo", paInvalidDevice);
    devices.push_back({info->name ? info->name : "", info->hostApi, info->maxInputChannels,
                       info->maxOutputChannels});
  }
  return devices;
}

std::unique_ptr<InputStream> PortAudioSystem::open_input(std::optional<int> device, int rate,
                                                         int frames_per_buffer) {
  return std::make_unique<PaInputStream>(open_stream(device, rate, frames_per_buffer, true));
}

std::unique_ptr<OutputStream> PortAudioSystem::open_output(std::optional<int> device, int rate,
                                                           int frames_per_buffer, int channels) {
  return std::make_unique<PaOutputStream>(
      open_stream(device, rate, frames_per_buffer, false, channels), channels);
}

}  // namespace vemo
