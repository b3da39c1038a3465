// Notices a capture stream that stays open but stops delivering (a device
// that hangs, a sound server that stops feeding it): the capture thread
// reports each chunk it reads, and a timer on the injected clock calls
// `on_stall` when none came for `stall_seconds` while watching, and again
// every `stall_seconds` for as long as none comes.
//
// Threads: arm, fed, disarm and shutdown may be called from any thread; the
// timer and `on_stall` run on `executor`. After shutdown() returns, on_stall
// is not running and is never called again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "base/clock.h"

namespace vemo {

class CaptureWatchdog : public std::enable_shared_from_this<CaptureWatchdog> {
 public:
  static constexpr double kStallSeconds = 2.0;

  static std::shared_ptr<CaptureWatchdog> create(const Clock& clock,
                                                 boost::asio::any_io_executor executor,
                                                 std::function<void()> on_stall,
                                                 double stall_seconds = kStallSeconds);

  // Starts watching; the stall time counts from now.
  void arm();
  // A chunk arrived.
  void fed() { last_fed_.store(clock_.now()); }
  void disarm();
  void shutdown();

 private:
  CaptureWatchdog(const Clock& clock, boost::asio::any_io_executor executor,
                  std::function<void()> on_stall, double stall_seconds);
  void schedule_locked();  // on the executor, with mutex_ held
  void on_timer(bool fired, std::uint64_t generation);

  const Clock& clock_;
  const boost::asio::any_io_executor executor_;
  const double stall_seconds_;
  std::atomic<double> last_fed_{0};

  std::mutex mutex_;  // guards on_stall_, armed_, generation_; held while on_stall runs
  std::function<void()> on_stall_;
  bool armed_ = false;
  std::uint64_t generation_ = 0;  // a new one on every arm and disarm
  std::unique_ptr<Timer> timer_;  // used on the executor only
};

}  // namespace vemo
