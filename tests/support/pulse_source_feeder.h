// PulseSourceFeeder: feeds the test PulseAudio server's pipe source
// (scripts/pulse-test-env: the fifo it names in VEMO_TEST_SOURCE_FIFO, s16le
// 16 kHz mono) in
// real time, 60 ms at a time, silence whenever nothing is queued (the pipe
// source delivers audio only while someone writes). A writer thread owns the
// fifo; feed() may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/json.h"

namespace vemo::test {

// The pipe source's fifo: VEMO_TEST_SOURCE_FIFO, else the historic fixed path.
std::string test_source_fifo();
inline constexpr const char* kTestSourceName = "vemo_test_source";
inline constexpr const char* kTestSinkName = "vemo_test_sink";

// True when a PulseAudio server answers a listing of its sources; tests that
// need the real server skip otherwise.
bool pulse_server_answers();
// The server's default source ("" when pactl cannot tell).
std::string default_source();
// The input_device record that selects the pipe source by name.
Json pipe_source_device();

class PulseSourceFeeder {
 public:
  // Throws std::runtime_error when the fifo is missing or has no reader
  // (no test server running).
  explicit PulseSourceFeeder(const std::string& fifo = test_source_fifo());
  ~PulseSourceFeeder();

  // Queues samples behind whatever is still queued.
  void feed(std::span<const std::int16_t> samples);
  // A sine of the given peak amplitude (0-32767).
  void feed_tone(double seconds, int amplitude, double hz = 440.0);
  void feed_silence(double seconds);
  // True once everything queued has been written to the fifo.
  bool idle() const;

 private:
  void run(std::stop_token stop);

  int fd_ = -1;
  mutable std::mutex mutex_;  // guards queue_
  std::deque<std::int16_t> queue_;
  std::jthread writer_;
};

}  // namespace vemo::test
