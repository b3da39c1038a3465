#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"

namespace vemo {
namespace {

// Waits on the steady clock for the distance between now and the deadline,
// so that a step of the wall clock neither fires nor holds a timer early.
class SteadyTimer final : public Timer {
 public:
  SteadyTimer(const SystemClock& clock, const boost::asio::any_io_executor& executor)
      : clock_(clock), timer_(executor) {}

  void wait_until(double deadline, Handler handler) override {
    const double delay = deadline - clock_.now();
    timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(delay > 0 ? delay : 0)));
    timer_.async_wait([h = std::move(handler)](const boost::system::error_code& ec) { h(!ec); });
  }
  void cancel() override { timer_.cancel(); }

 private:
  const SystemClock& clock_;
  boost::asio::steady_timer timer_;
};

}  // namespace

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::unique_ptr<Timer> SystemClock::make_timer(const boost::asio::any_io_executor& executor) const {
  return std::make_unique<SteadyTimer>(*this, executor);
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace vemo
