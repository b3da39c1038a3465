/*
 * Implements the stall timer. arm records a feed time and bumps a generation counter, then posts
 * to the executor to start the timer; each expiry checks how long it has been since the last feed,
 * calls on_stall once a full stall time has passed, and reschedules. A posted arm, or a timer
 * callback, whose generation no longer matches does nothing, so work left from an earlier arm or
 * disarm is ignored. Callbacks hold weak pointers, and shutdown takes the mutex after disarm, so
 * it waits for a running on_stall.
 */
#include "sources/sound_card_input_watchdog.h"

#include <boost/asio/post.hpp>

namespace vemo {

// Objects are built only here, inside a shared_ptr, because arm, disarm and the timer callbacks
// use weak_from_this, which is empty for an object no shared_ptr owns.
std::shared_ptr<CaptureWatchdog> CaptureWatchdog::create(const Clock& clock,
                                                         boost::asio::any_io_executor executor,
                                                         std::function<void()> on_stall,
                                                         double stall_seconds) {
  return std::shared_ptr<CaptureWatchdog>(
      new CaptureWatchdog(clock, std::move(executor), std::move(on_stall), stall_seconds));
}

CaptureWatchdog::CaptureWatchdog(const Clock& clock, boost::asio::any_io_executor executor,
                                 std::function<void()> on_stall, double stall_seconds)
    : clock_(clock),
      executor_(std::move(executor)),
      stall_seconds_(stall_seconds),
      on_stall_(std::move(on_stall)),
      timer_(clock.make_timer(executor_)) {}

void CaptureWatchdog::arm() {
  std::uint64_t generation;
  {
    std::lock_guard lock(mutex_);
    // After shutdown has cleared on_stall_, arming does nothing.
    if (!on_stall_) return;
    armed_ = true;
    generation = ++generation_;
    fed();
  }
  boost::asio::post(executor_, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (self->armed_ && self->generation_ == generation) self->schedule_locked();
  });
}

void CaptureWatchdog::disarm() {
  {
    std::lock_guard lock(mutex_);
    if (!armed_) return;
    armed_ = false;
    ++generation_;
  }
  boost::asio::post(executor_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timer_->cancel();
  });
}

void CaptureWatchdog::shutdown() {
  disarm();
  std::lock_guard lock(mutex_);  // waits for an on_stall under way
  on_stall_ = nullptr;
}

void CaptureWatchdog::schedule_locked() {
  timer_->wait_until(last_fed_.load() + stall_seconds_,
                     [weak = weak_from_this(), generation = generation_](bool fired) {
                       if (auto self = weak.lock()) self->on_timer(fired, generation);
                     });
}

void CaptureWatchdog::on_timer(bool fired, std::uint64_t generation) {
  if (!fired) return;
  std::lock_guard lock(mutex_);
  if (!armed_ || generation != generation_ || !on_stall_) return;
  const double now = clock_.now();
  // Example with a 2 s stall time: fed at 10.0, the timer fires at 12.0, and 2.0 >= 2, so on_stall
  // runs and the next wait ends at 14.0; had a chunk come at 11.5, the expiry at 12.0 would see
  // 0.5 and only reschedule for 13.5.
  if (now - last_fed_.load() >= stall_seconds_) {
    // The next report, if none comes, is one stall time from now.
    last_fed_.store(now);
    on_stall_();
  }
  schedule_locked();
}

}  // namespace vemo
