// The per-channel throttle of level reports to the page: a report passes when
// more than 0.1 s has gone by since the last one that passed and the level has
// moved by more than 5 points from it. "tx" and "rx" share one state. Callers
// on several threads may race; a mutex keeps the two fields consistent.
#pragma once

#include <mutex>
#include <optional>

namespace vemo {

class LevelThrottle {
 public:
  static constexpr double kGuiUpdateInterval = 0.1;
  static constexpr double kMinChange = 5.0;

  // Decides at time `now` whether `level` is reported; a pass records it.
  bool pass(double now, double level);
  // The page was just sent a 0 outside the throttle (the end of a
  // transmission): the next report passes whatever its level, once the
  // interval allows, so a steady level after it is shown again.
  void forget();

  double last_gui_update() const;
  std::optional<double> last_gui_level() const;

 private:
  mutable std::mutex mutex_;  // guards the two fields below
  double last_gui_update_ = 0.0;
  std::optional<double> last_gui_level_;
};

}  // namespace vemo
