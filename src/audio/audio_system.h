// The sound-card seam: device facts, and blocking 16-bit mono input and output
// streams. PortAudioSystem is the real one; tests use a fake.
//
// Threads: any thread may list devices or open streams. A stream is used by one
// thread at a time (its owner serializes read/write against stop/close).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace vemo {

class PulseDeviceList;

class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HostApiFacts {
  std::string name;
};

struct DeviceFacts {
  std::string name;
  int host_api = 0;  // index into AudioSystem::host_apis()
  int max_input_channels = 0;
  int max_output_channels = 0;
};

// A capture stream of signed 16-bit mono samples. Opened running.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool is_active() const = 0;
  // Blocks until `samples` is full. An input overflow is not an error: the
  // data read is returned as usual. Throws AudioError on failure.
  virtual void read(std::span<std::int16_t> samples) = 0;
  virtual void close() = 0;
  // Any thread, also while a read waits: stops the stream at once; the read
  // under way, if the back end can wake it, and every later one fail with
  // AudioError. The stream is then only closed. Concurrent with read, but not
  // with start, stop or close.
  virtual void abort() {}
};

// A playback stream of signed 16-bit samples, mono unless opened with more
// channels (then interleaved frames). Opened running.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool is_active() const = 0;
  // Blocks until all of `samples` is queued. Throws AudioError on failure.
  virtual void write(std::span<const std::int16_t> samples) = 0;
  virtual void close() = 0;
};

// The device lists of the last discovery, replaced as a pair (AudioDevices).
class PublishedDeviceLists {
 public:
  void publish(Json inputs, Json outputs) {
    std::lock_guard l(mutex_);
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
  }
  std::pair<Json, Json> get() const {
    std::lock_guard l(mutex_);
    return {inputs_, outputs_};
  }
  // Held for a whole discovery, so that discoveries never overlap.
  std::mutex& discovery_mutex() { return discovery_mutex_; }

 private:
  mutable std::mutex mutex_;  // guards inputs_, outputs_
  Json inputs_ = Json::array();
  Json outputs_ = Json::array();
  std::mutex discovery_mutex_;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  virtual std::vector<HostApiFacts> host_apis() = 0;
  // Devices by index, as the audio library numbers them.
  virtual std::vector<DeviceFacts> devices() = 0;

  // `device`: a device index, or the default device when empty. Throws
  // AudioError when the stream cannot be opened.
  virtual std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate,
                                                  int frames_per_buffer) = 0;
  virtual std::unique_ptr<OutputStream> open_output(std::optional<int> device, int rate,
                                                    int frames_per_buffer, int channels = 1) = 0;

  // The PulseAudio sources and sinks behind the "pulse" device; null where
  // there is no PulseAudio.
  virtual PulseDeviceList* pulse_devices() { return nullptr; }

  // The process-wide `input_devices`/`output_devices` of this system.
  virtual PublishedDeviceLists& published_lists() { return published_; }

 private:
  PublishedDeviceLists published_;
};

}  // namespace vemo
