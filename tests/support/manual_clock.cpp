/*
 * Implements a test clock whose time changes only through set() and advance(), with timers that
 * register waits in a shared map keyed by id. A ManualTimer passes each wait_until() to
 * add_wait(), which stores the deadline, handler and executor under a fresh id and at once fires
 * anything already due. cancel() removes the wait by id and posts its handler with false. Moving
 * the clock collects every due wait under the mutex, then posts their handlers with true outside
 * it, ordered by deadline. Handlers are always posted, never run inline, so none runs while mutex_
 * is held.
 */
#include "support/manual_clock.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace vemo::test {

// Holds at most one pending wait at a time: starting a new wait cancels the old one, whose handler
// is then posted with false.
class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(const ManualClock& clock, boost::asio::any_io_executor executor)
      : clock_(const_cast<ManualClock&>(clock)), executor_(std::move(executor)) {}
  ~ManualTimer() override { cancel(); }

  void wait_until(double deadline, Handler handler) override {
    // Cancelling first keeps the one-wait rule, and the replaced handler still gets its false
    // callback.
    cancel();
    id_ = clock_.add_wait(Wait{deadline, std::move(handler), executor_});
  }
  void cancel() override {
    // std::exchange clears id_ before the clock is called, so a second cancel(), such as the one
    // from the destructor, does nothing. If the wait already fired, cancel_wait() finds no entry
    // and returns without posting.
    if (id_ != 0) clock_.cancel_wait(std::exchange(id_, 0));
  }

 private:
  ManualClock& clock_;
  boost::asio::any_io_executor executor_;
  std::uint64_t id_ = 0;  // the pending wait, 0 for none (a fired id is simply unknown)
};

ManualClock::ManualClock(double start) : now_(start) {}

ManualClock::~ManualClock() {
  // Dropping a handler may drop the last hold on a timer, whose destructor
  // comes back here: let it find the clock whole.
  std::map<std::uint64_t, Wait> waits;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties waits_ under the lock, and the handlers are destroyed at clear() only after
    // the lock is released. A timer destructor reached from there can then lock mutex_ and find no
    // entry.
    waits.swap(waits_);
  }
  waits.clear();
}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::unique_ptr<Timer> ManualClock::make_timer(const boost::asio::any_io_executor& executor) const {
  return std::make_unique<ManualTimer>(*this, executor);
}

std::uint64_t ManualClock::add_wait(Wait wait) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    // Ids start at 1, so 0 stays free to mean "no wait" in ManualTimer.
    id = next_id_++;
    waits_.emplace(id, std::move(wait));
  }
  // A deadline at or before now_ fires at once. For example, with now_ 100 and deadline 99.5, the
  // handler is posted with true before add_wait() returns its id.
  fire_due();
  return id;
}

void ManualClock::cancel_wait(std::uint64_t id) {
  std::optional<Wait> cancelled;
  {
    std::lock_guard lock(mutex_);
    auto it = waits_.find(id);
    if (it == waits_.end()) return;
    cancelled = std::move(it->second);
    waits_.erase(it);
  }
  boost::asio::post(cancelled->executor, [h = std::move(cancelled->handler)] { h(false); });
}

void ManualClock::set(double t) {
  {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  fire_due();
}

void ManualClock::advance(double seconds) {
  {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }
  fire_due();
}

void ManualClock::fire_due() {
  std::vector<Wait> due;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waits_.begin(); it != waits_.end();) {
      // A deadline equal to now_ counts as due.
      if (it->second.deadline <= now_) {
        due.push_back(std::move(it->second));
        it = waits_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // waits_ iterates in id order, so the stable sort keeps registration order among equal
  // deadlines. For example, deadlines 5, 3, 5 with ids 1, 2, 3 post id 2, then 1, then 3.
  std::stable_sort(due.begin(), due.end(),
                   [](const Wait& a, const Wait& b) { return a.deadline < b.deadline; });
  for (Wait& w : due) boost::asio::post(w.executor, [h = std::move(w.handler)] { h(true); });
}

std::size_t ManualClock::pending_waits() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

// This is a linear scan because waits_ is keyed by id, not by deadline. An empty map gives
// nullopt.
std::optional<double> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  std::optional<double> best;
  for (const auto& [id, w] : waits_) {
    if (!best || w.deadline < *best) best = w.deadline;
  }
  return best;
}

}  // namespace vemo::test
