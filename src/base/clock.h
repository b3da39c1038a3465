// Wall-clock time as seconds since the epoch, and timers that fire by that
// same clock, behind a seam: tests move time by hand (tests/support has the
// manual clock) and every timed rule of the program follows.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace vemo {

// One pending wait at a time. The handler runs on the executor the timer was
// made for: with true when the deadline was reached, with false when the wait
// was cancelled, replaced by another wait, or the timer was destroyed. A
// handler may thus run after its timer is gone; it must not touch the timer's
// owner unless it keeps the owner alive.
class Timer {
 public:
  using Handler = std::function<void(bool fired)>;
  virtual ~Timer() = default;
  // `deadline` in clock seconds; a deadline in the past fires at once.
  virtual void wait_until(double deadline, Handler handler) = 0;
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, with fractions.
  virtual double now() const = 0;
  virtual std::unique_ptr<Timer> make_timer(const boost::asio::any_io_executor& executor) const = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  std::unique_ptr<Timer> make_timer(const boost::asio::any_io_executor& executor) const override;
  // The process-wide instance.
  static SystemClock& instance();
};

}  // namespace vemo
