/*
 * Applies the page-level throttle under one lock, so the time and level of the last pass stay
 * paired.
 */
#include "channel/level_throttle.h"

#include <cmath>

namespace vemo {

bool LevelThrottle::pass(double now, double level) {
  std::lock_guard lock(mutex_);
  // The tests are strict: a NaN fails, and so does a 0.05 s gap; after forget(), or before any
  // pass, only the interval decides.
  if (!(now - last_gui_update_ > kGuiUpdateInterval)) return false;
  if (last_gui_level_ && !(std::fabs(level - *last_gui_level_) > kMinChange)) return false;
  last_gui_update_ = now;
  last_gui_level_ = level;
  return true;
}

void LevelThrottle::forget() {
  std::lock_guard lock(mutex_);
  last_gui_level_.reset();
}

double LevelThrottle::last_gui_update() const {
  std::lock_guard lock(mutex_);
  return last_gui_update_;
}

std::optional<double> LevelThrottle::last_gui_level() const {
  std::lock_guard lock(mutex_);
  return last_gui_level_;
}

}  // namespace vemo
