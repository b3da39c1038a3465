/*
 * Runs Floor through scripted sequences of transmission starts, packets, ends and departures at
 * millisecond offsets, checking the bool each call returns, which says whether that message is
 * relayed. Every case builds a fresh Floor with a 1000 ms limit and feeds its steps in order. In
 * single mode one sender holds the floor until it ends, leaves or stays quiet past the limit, and
 * the others are refused meanwhile. In mix mode every call in the case returns true.
 */
#include <ostream>
#include <gtest/gtest.h>

#include "relay/floor.h"

namespace vemo::relay {
namespace {

using std::chrono::milliseconds;

enum class Event { start, packet, end, gone };

struct Step {
  int at_ms;
  Floor::SenderId sender;
  Event event;
  bool relayed;
};

struct FloorCase {
  const char* name;
  FloorMode mode;
  std::vector<Step> steps;
};
// Shown by the test runner for a failing case.
void PrintTo(const FloorCase& c, std::ostream* os) { *os << c.name; }

class FloorTest : public ::testing::TestWithParam<FloorCase> {};

TEST_P(FloorTest, Sequence) {
  // Time starts at the clock's epoch, and each step's time is that plus its offset.
  Floor floor(GetParam().mode, milliseconds(1000));
  std::chrono::steady_clock::time_point t0{};
  int i = 0;
  for (const auto& s : GetParam().steps) {
    auto now = t0 + milliseconds(s.at_ms);
    bool relayed = false;
    switch (s.event) {
      case Event::start: relayed = floor.on_tx_start(s.sender, now); break;
      case Event::packet: relayed = floor.on_packet(s.sender, now); break;
      case Event::end: relayed = floor.on_tx_end(s.sender, now); break;
      case Event::gone: relayed = floor.on_gone(s.sender); break;
    }
    EXPECT_EQ(relayed, s.relayed) << "step " << i;
    ++i;
  }
}

// In SilentHolderTimesOut the holder's last packet is at 500 ms. A start at 1400 (900 ms later) is
// refused, one at 1501 (1001 ms later) takes the floor, and the old holder is then refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloorTest,
    ::testing::Values(
        FloorCase{"SingleHoldsUntilEnd", FloorMode::single,
                  {{0, 1, Event::start, true}, {10, 2, Event::start, false},
                   {20, 2, Event::packet, false}, {30, 1, Event::packet, true},
                   {40, 2, Event::end, false}, {50, 1, Event::end, true},
                   {60, 2, Event::packet, false}, {70, 2, Event::start, true},
                   {80, 2, Event::packet, true}}},
        FloorCase{"SilentHolderTimesOut", FloorMode::single,
                  {{0, 1, Event::start, true}, {500, 1, Event::packet, true},
                   {1400, 2, Event::start, false}, {1501, 2, Event::start, true},
                   {1510, 1, Event::packet, false}, {1520, 1, Event::end, false},
                   {1530, 2, Event::packet, true}}},
        FloorCase{"HolderLeaving", FloorMode::single,
                  {{0, 1, Event::start, true}, {10, 2, Event::gone, false},
                   {20, 1, Event::gone, true}, {30, 2, Event::start, true}}},
        FloorCase{"MixRelaysAll", FloorMode::mix,
                  {{0, 1, Event::start, true}, {10, 2, Event::start, true},
                   {20, 2, Event::packet, true}, {30, 1, Event::packet, true},
                   {40, 3, Event::packet, true}, {50, 2, Event::end, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FloorHolderTest, ReportsTheHolderUntilItTimesOut) {
  Floor floor(FloorMode::single, milliseconds(1000));
  std::chrono::steady_clock::time_point t0{};
  // The holder is still reported exactly 1000 ms after its start and is gone at 1001 ms.
  EXPECT_FALSE(floor.holder(t0));
  floor.on_tx_start(4, t0);
  EXPECT_EQ(floor.holder(t0 + milliseconds(1000)), 4u);
  EXPECT_FALSE(floor.holder(t0 + milliseconds(1001)));
}

}  // namespace
}  // namespace vemo::relay
