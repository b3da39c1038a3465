// Console interrupts (Ctrl-C, and SIGTERM) delivered as a call on a thread of
// their own, so that nothing runs inside a signal handler. Construct it on the
// main thread before any other thread starts: the signals are blocked in the
// constructing thread, threads started later inherit that, and only the
// watcher's thread takes them. Destroy it on the thread that built it: that
// stops and joins the watcher and restores the thread's signal mask.
#pragma once

#include <functional>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

namespace vemo {

class InterruptWatcher {
 public:
  // `on_interrupt` runs on the watcher's thread with the signal number; it may
  // end the process. When it returns, watching goes on.
  explicit InterruptWatcher(std::function<void(int signal)> on_interrupt);
  ~InterruptWatcher();

  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  std::function<void(int)> on_interrupt_;
#ifndef _WIN32
  sigset_t previous_mask_;
#endif
  std::jthread thread_;
};

}  // namespace vemo
