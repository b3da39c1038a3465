/*
 * Tests BoundedQueue: push_for and pop_for wait up to a timeout, can end early on a stop request,
 * and give false or nullopt when they give up. Items leave in push order, and clear empties the
 * queue and returns how many it removed.
 */
#include "sources/bounded_queue.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/stop_wait.h"

namespace vemo {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, FullQueueRefusesAfterTheWaitAndKeepsOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.push_for(1, 0ms));
  EXPECT_TRUE(q.push_for(2, 0ms));
  // The capacity of 2 is reached, so the third push waits 10 ms and is then refused, leaving the
  // queue unchanged.
  EXPECT_FALSE(q.push_for(3, 10ms));
  EXPECT_EQ(q.pop_for(0ms), 1);
  EXPECT_TRUE(q.push_for(3, 0ms));
  EXPECT_EQ(q.pop_for(0ms), 2);
  EXPECT_EQ(q.pop_for(0ms), 3);
  EXPECT_EQ(q.pop_for(10ms), std::nullopt);
}

TEST(BoundedQueueTest, StopRequestEndsLongWaits) {
  BoundedQueue<int> q(1);
  std::optional<int> popped = 0;
  // An hour-long pop returns nullopt once the thread's stop is requested, so join returns
  // promptly.
  std::jthread waiter([&](std::stop_token s) { popped = q.pop_for(std::chrono::hours(1), s); });
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(popped, std::nullopt);

  ASSERT_TRUE(q.push_for(1, 0ms));
  bool pushed = true;
  // The capacity-1 queue is already full, so this push blocks until the stop request and then
  // reports false.
  std::jthread pusher([&](std::stop_token s) { pushed = q.push_for(2, std::chrono::hours(1), s); });
  pusher.request_stop();
  pusher.join();
  EXPECT_FALSE(pushed);

  std::stop_source source;
  source.request_stop();
  // An already-stopped token makes wait_for_stop return true at once.
  EXPECT_TRUE(wait_for_stop(source.get_token(), std::chrono::hours(1)));
}

TEST(BoundedQueueTest, ClearTakesEverythingOut) {
  BoundedQueue<int> q(5);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.push_for(i, 0ms));
  EXPECT_EQ(q.clear(), 4u);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace vemo
