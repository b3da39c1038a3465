/*
 * Turns Ctrl-C and SIGTERM into calls of a stored function. On Windows this goes through a console
 * control handler that reaches the watcher via a mutex-guarded global pointer. Elsewhere a thread
 * waits for the blocked signals with sigtimedwait.
 */
#include "app/interrupt_watcher.h"

#include <chrono>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#else
#include <signal.h>
#include <time.h>
#endif

namespace vemo {

#ifdef _WIN32

namespace {
std::mutex handler_mutex;  // guards handler
std::function<void(int)>* handler = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
  // Other console events go on to the next handler; these three call the callback with 2 and are
  // marked as handled.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // The lock keeps the destructor from clearing handler while a call through it is running.
  std::lock_guard lock(handler_mutex);
  if (handler) (*handler)(2);
  return TRUE;
}
}  // namespace

// Windows calls console handlers on a thread of its own already.
InterruptWatcher::InterruptWatcher(std::function<void(int)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  std::lock_guard lock(handler_mutex);
  handler = &on_interrupt_;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptWatcher::~InterruptWatcher() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(handler_mutex);
  handler = nullptr;
}

#else

namespace {
sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void(int)> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
  sigset_t set = interrupt_signals();
  // The old mask is kept for the destructor, and the thread started next inherits the blocked set.
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  thread_ = std::jthread([this, set](std::stop_token stop) {
    // A short wait lets a stop request end the thread without a signal.
    const timespec step{0, 200'000'000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &step);
      if (sig > 0) on_interrupt_(sig);
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  thread_.request_stop();
  // A stop request is seen within one 200 ms wait, so this join returns within about that time
  // plus any callback still running.
  if (thread_.joinable()) thread_.join();
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

#endif

}  // namespace vemo
