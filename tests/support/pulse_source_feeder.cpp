/*
 * Provides helpers that probe the test PulseAudio setup, and a feeder that streams 16-bit mono
 * samples at 16 kHz to the pipe source's fifo. Callers append samples to a mutex-guarded deque
 * through feed(), feed_tone() or feed_silence(). A jthread started in the constructor takes 960
 * samples every 60 ms, pads any shortfall with zeros and writes them to a non-blocking fifo
 * descriptor. The destructor stops and joins the writer before closing the descriptor, so the
 * thread never writes to a closed descriptor.
 */
#include "support/pulse_source_feeder.h"

#include <cstdlib>

#include "audio/pulse_device_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace vemo::test {

std::string test_source_fifo() {
  const char* path = std::getenv("VEMO_TEST_SOURCE_FIFO");
  // An unset or empty variable falls back to the fixed path.
  return path && *path ? path : "/tmp/vemo-test-source.fifo";
}

bool pulse_server_answers() {
  auto pulse = make_pulse_device_list();
  if (!pulse) return false;
  try {
    // Any exception from the listing, such as having no server to reach, gives false.
    pulse->list_sources();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string default_source() {
  std::string out;
  // Reads all of pactl's output. Trailing newlines and spaces are trimmed, and a failing popen or
  // command leaves the result empty.
  if (FILE* f = ::popen("pactl get-default-source 2>/dev/null", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Json pipe_source_device() {
  return {{"name", std::string("pulse - ") + kTestSourceName},
          {"pulse_source_name", kTestSourceName}};
}

namespace {

constexpr int kRate = 16000;
// 960 samples at 16000 Hz make 60 ms, which matches the 60 ms step in run().
constexpr std::size_t kChunk = 960;

}  // namespace

PulseSourceFeeder::PulseSourceFeeder(const std::string& fifo) {
  // Non-blocking open fails at once (ENXIO) when nobody reads the fifo.
  fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::runtime_error("cannot open " + fifo + ": " + std::strerror(errno));
  }
  // A reader that went away must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // The thread starts only after fd_ is open, and it is the only code that writes to fd_.
  writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

PulseSourceFeeder::~PulseSourceFeeder() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
  ::close(fd_);
}

void PulseSourceFeeder::feed(std::span<const std::int16_t> samples) {
  std::lock_guard l(mutex_);
  queue_.insert(queue_.end(), samples.begin(), samples.end());
}

void PulseSourceFeeder::feed_tone(double seconds, int amplitude, double hz) {
  // The sample count is truncated: 0.5 s at 16 kHz gives 8000 samples, and fractions of a sample
  // are dropped.
  std::vector<std::int16_t> tone(static_cast<std::size_t>(seconds * kRate));
  // The phase comes from the absolute index, so each call starts the sine at zero. At 440 Hz and
  // 16 kHz it advances about 0.173 radians per sample.
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate)));
  }
  feed(tone);
}

void PulseSourceFeeder::feed_silence(double seconds) {
  std::vector<std::int16_t> silence(static_cast<std::size_t>(seconds * kRate), 0);
  feed(silence);
}

// This turns true as soon as the writer has moved the last samples into its chunk, which can be
// just before they reach the fifo.
bool PulseSourceFeeder::idle() const {
  std::lock_guard l(mutex_);
  return queue_.empty();
}

void PulseSourceFeeder::run(std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  // The local mutex and condition variable exist only so that the sleeps below wake at once when a
  // stop is requested.
  std::mutex m;
  std::condition_variable_any cv;
  // Deadlines accumulate from the start, so time spent writing does not shift the schedule: the
  // n-th chunk is due n times 60 ms after start.
  auto next = clock::now();
  std::vector<std::int16_t> chunk(kChunk);
  while (!stop.stop_requested()) {
    {
      std::lock_guard l(mutex_);
      std::size_t n = std::min(kChunk, queue_.size());
      std::copy_n(queue_.begin(), n, chunk.begin());
      // Zero padding keeps audio flowing when the queue runs short. For example, 300 queued
      // samples give 300 real samples and 660 silent ones.
      std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(n), chunk.end(), 0);
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const char* p = reinterpret_cast<const char*>(chunk.data());
    std::size_t left = chunk.size() * sizeof(std::int16_t);
    while (left > 0 && !stop.stop_requested()) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Any other error ends the thread. Samples fed after that stay in the queue.
        if (errno != EAGAIN) return;  // the server went away
        // The server is not reading yet: a full pipe waits, stop-aware.
        std::unique_lock l(m);
        // The always-false predicate makes this a 5 ms sleep that ends early only on a stop
        // request.
        cv.wait_for(l, stop, std::chrono::milliseconds(5), [] { return false; });
        continue;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    next += std::chrono::milliseconds(60);
    std::unique_lock l(m);
    cv.wait_until(l, stop, next, [] { return false; });
  }
}

}  // namespace vemo::test
