// FakeAudioSystem: an AudioSystem for tests. Lists scripted host APIs, devices
// and PulseAudio entries; its input streams hand out scripted chunks (and
// silence, 20 ms later, when none is scripted, like an idle device); its output
// streams record what is written. Records every open with the PULSE_SOURCE /
// PULSE_SINK value seen at that moment. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_system.h"
#include "audio/pulse_device_list.h"

namespace vemo::test {

class FakePulseDeviceList final : public PulseDeviceList {
 public:
  void set(std::vector<PulseEntry> sources, std::vector<PulseEntry> sinks);
  void set_reachable(bool on);
  std::vector<PulseEntry> list_sources() override;
  std::vector<PulseEntry> list_sinks() override;

 private:
  std::mutex mutex_;  // guards the fields below
  std::vector<PulseEntry> sources_, sinks_;
  bool reachable_ = true;
};

class FakeAudioSystem final : public AudioSystem {
 public:
  struct Open {
    bool input = true;
    std::optional<int> device;
    int rate = 0;
    int frames = 0;
    std::optional<std::string> pulse_env;  // PULSE_SOURCE (input) or PULSE_SINK (output)
    int channels = 1;
  };

  void set_host_apis(std::vector<HostApiFacts> apis);
  void set_devices(std::vector<DeviceFacts> devices);
  // Adds an input-only (or output-only, or both) device; returns its index.
  int add_device(const std::string& name, int inputs, int outputs, int host_api = 0);
  FakePulseDeviceList& pulse() { return pulse_; }
  void set_has_pulse(bool on);
  void set_fail_open(bool on);

  // Chunks the input streams read, in order (shorter chunks are zero-padded).
  void push_input(std::vector<std::int16_t> chunk);
  std::size_t pending_input() const;
  // The input streams open now stop delivering, as a hung device does: their
  // reads wait until the stream is aborted (then fail). Streams opened later
  // deliver as usual.
  void stall_open_inputs();

  std::vector<Open> opens() const;
  std::vector<std::vector<std::int16_t>> writes() const;
  int stream_starts() const;
  int stream_stops() const;
  int stream_closes() const;
  int stream_aborts() const;

  std::vector<HostApiFacts> host_apis() override;
  std::vector<DeviceFacts> devices() override;
  std::unique_ptr<InputStream> open_input(std::optional<int> device, int rate,
                                          int frames_per_buffer) override;
  std::unique_ptr<OutputStream> open_output(std::optional<int> device, int rate,
                                            int frames_per_buffer, int channels = 1) override;
  PulseDeviceList* pulse_devices() override;

 private:
  friend class FakeStream;
  void record_open(bool input, std::optional<int> device, int rate, int frames, int channels = 1);

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable input_cv_;
  std::vector<HostApiFacts> apis_{{"ALSA"}};
  std::vector<DeviceFacts> devices_;
  bool has_pulse_ = true;
  bool fail_open_ = false;
  std::vector<std::vector<std::int16_t>> input_;
  std::size_t next_input_ = 0;
  std::vector<Open> opens_;
  std::vector<std::vector<std::int16_t>> writes_;
  int starts_ = 0, stops_ = 0, closes_ = 0, aborts_ = 0;
  std::uint64_t inputs_opened_ = 0;
  std::uint64_t stalled_below_ = 0;  // input streams numbered below this deliver nothing
  FakePulseDeviceList pulse_;
};

}  // namespace vemo::test
