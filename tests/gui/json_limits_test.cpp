/*
 * Tests the nesting-depth checks for JSON. text_nested_deeper_than scans raw text, so its cases
 * cover brackets inside strings, escaped quotes, sibling containers and unmatched closers.
 * nested_deeper_than measures a parsed Json value. Depth counts containers: a scalar is 0 and "[]"
 * is 1.
 */
#include "gui/json_limits.h"

#include <gtest/gtest.h>

namespace vemo::gui {
namespace {

TEST(JsonLimitsTest, TextDepth) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      {R"(["[[[[", "\"[[[["])", 1, false},  // brackets in strings, escaped quotes
      {R"([[],[],[]])", 2, false},          // siblings do not add up
      {"]]]][[", 2, false},                 // stray closers do not go negative
      {std::string(100'000, '['), 32, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_nested_deeper_than(c.text, c.limit), c.deeper) << c.text.substr(0, 40);
  }
}

TEST(JsonLimitsTest, ValueDepth) {
  Json deep = 1;
  // Twenty object wrappings around 1 give depth 20, so the limit of 20 passes and 19 fails.
  for (int i = 0; i < 20; ++i) deep = Json{{"a", deep}};
  EXPECT_FALSE(nested_deeper_than(deep, 20));
  EXPECT_TRUE(nested_deeper_than(deep, 19));
  EXPECT_FALSE(nested_deeper_than(Json("text"), 0));
  EXPECT_TRUE(nested_deeper_than(Json::array({Json::array()}), 1));
  EXPECT_FALSE(nested_deeper_than(Json::array({1, Json::object()}), 2));
}

}  // namespace
}  // namespace vemo::gui
