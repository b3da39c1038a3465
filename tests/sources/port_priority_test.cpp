#include "sources/port_priority.h"

#include <gtest/gtest.h>

#include <vector>

namespace vemo {
namespace {

struct Case {
  PortPriority active, arriving;
  const char* scan_mode;
  bool blocked;
};

TEST(PortPriorityTest, ArbitrationTable) {
  const std::vector<Case> cases = {
      // Same radio channel: only a more important port of it holds a datagram off.
      {{0, 0}, {0, 1}, "scan", true},
      {{0, 0}, {0, 1}, "priority_scan", true},
      {{0, 1}, {0, 0}, "scan", false},
      {{2, 1}, {2, 0}, "priority_scan", false},
      {{0, 0}, {0, 0}, "scan", false},  // two simplestream ports never block each other
      // Plain scanning: whoever is active holds the floor.
      {{1, 0}, {0, 0}, "scan", true},
      {{0, 0}, {1, 0}, "scan", true},
      {{1, 0}, {0, 0}, "anything else", true},
      {{1, 0}, {0, 0}, "", true},
      // Priority scanning: only a more important radio channel holds off.
      {{1, 0}, {0, 0}, "priority_scan", false},
      {{1, 1}, {0, 1}, "priority_scan", false},
      {{0, 0}, {1, 0}, "priority_scan", true},
      {{0, 1}, {1, 0}, "priority_scan", true},
      // An active simplestream port (0, 0) against an RTP radio port (0, 1).
      {{0, 0}, {0, 1}, "scan", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blocks(c.active, c.arriving, c.scan_mode), c.blocked)
        << to_string(c.active) << " vs " << to_string(c.arriving) << " in " << c.scan_mode;
    const PortPriority active[] = {c.active};
    EXPECT_EQ(passes_arbitration(c.arriving, c.scan_mode, active), !c.blocked);
  }
}

TEST(PortPriorityTest, PassesWhenNothingIsActiveAndFailsWhenAnyActivePortBlocks) {
  EXPECT_TRUE(passes_arbitration({3, 1}, "scan", {}));
  const PortPriority active[] = {{1, 0}, {0, 0}};
  EXPECT_FALSE(passes_arbitration({1, 0}, "priority_scan", active));
  EXPECT_TRUE(passes_arbitration({0, 0}, "priority_scan", active));
}

TEST(PortPriorityTest, PrintsNamesAndValues) {
  EXPECT_EQ(to_string({1, 0}), "PortPriority(channel_priority=1, port_priority=0)");
}

}  // namespace
}  // namespace vemo
