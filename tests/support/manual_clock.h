// A clock that only moves when the test says so, with timers that fire when
// it is moved past their deadline. Thread-safe. Fired and cancelled handlers
// are posted to the executor the timer was made for, as real timers do, so a
// test waits for their effects (support/wait.h) after moving the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace vemo::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0);
  ~ManualClock() override;

  double now() const override;
  std::unique_ptr<Timer> make_timer(const boost::asio::any_io_executor& executor) const override;

  // Moves the clock and fires every wait whose deadline is reached, earliest first.
  void set(double t);
  void advance(double seconds);

  // Waits not yet fired or cancelled.
  std::size_t pending_waits() const;
  // The earliest pending deadline, if any.
  std::optional<double> next_deadline() const;

 private:
  class ManualTimer;
  struct Wait {
    double deadline;
    Timer::Handler handler;
    boost::asio::any_io_executor executor;
  };
  friend class ManualTimer;

  std::uint64_t add_wait(Wait wait);
  void cancel_wait(std::uint64_t id);
  void fire_due();

  mutable std::mutex mutex_;  // guards now_, waits_, next_id_
  double now_;
  std::map<std::uint64_t, Wait> waits_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vemo::test
