#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace vemo {
namespace {

TEST(JsonDepthTest, CountsNestingOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"42", 0},
      {"{}", 1},
      {R"({"a": [1, {"b": []}]})", 4},
      {R"(["[[[", "{{{"])", 1},                // brackets inside strings
      {R"(["\"[[[", "\\", [2]])", 2},           // escaped quotes and backslashes
      {"]]]]{", 1},                              // stray closers do not go below zero
      {"[[[", 3},                                // unterminated: still measured
      {std::string(1000, '[') + std::string(1000, ']'), 11},  // stops beyond the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(json_nesting_depth(c.text, 10), c.depth);
    EXPECT_EQ(json_depth_within(c.text, 10), c.depth <= 10);
  }
}

}  // namespace
}  // namespace vemo
