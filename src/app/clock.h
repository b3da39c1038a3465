// Wall-clock time as seconds since the epoch, behind a seam so that tests can
// move time by hand (log rotation, throttles, time-outs).
#pragma once

#include <atomic>
#include <chrono>

namespace vemo {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, with fractions.
  virtual double now() const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  // The process-wide instance.
  static SystemClock& instance() {
    static SystemClock clock;
    return clock;
  }
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}
  double now() const override { return now_.load(); }
  void set(double t) { now_.store(t); }
  void advance(double seconds) {
    double cur = now_.load();
    while (!now_.compare_exchange_weak(cur, cur + seconds)) {
    }
  }

 private:
  std::atomic<double> now_;
};

}  // namespace vemo
