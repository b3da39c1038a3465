/*
 * Checks that InterruptWatcher hands SIGINT and SIGTERM, sent to this process, to its callback on
 * a thread other than the test's. It also checks that destroying the watcher restores the signal
 * mask, so SIGINT is no longer blocked.
 */
#include "app/interrupt_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "support/wait.h"

namespace vemo {
namespace {

TEST(InterruptWatcherTest, SignalsArriveOnTheWatcherThread) {
  std::atomic<int> last{0};
  std::atomic<int> count{0};
  std::atomic<bool> on_main{false};
  const auto main_id = std::this_thread::get_id();
  {
    InterruptWatcher watcher([&](int sig) {
      on_main = std::this_thread::get_id() == main_id;
      last = sig;
      ++count;
    });
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(test::wait_until([&] { return count.load() == 1; }));
    EXPECT_EQ(last.load(), SIGINT);
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(test::wait_until([&] { return count.load() == 2; }));
    EXPECT_EQ(last.load(), SIGTERM);
  }
  // Read after the watcher is gone; true would mean a signal was handled on the main thread.
  EXPECT_FALSE(on_main);

  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT)) << "mask not restored";
}

}  // namespace
}  // namespace vemo
