/*
 * Measures the deepest bracket nesting of JSON text without parsing it. Brackets inside strings
 * are skipped by tracking quotes and backslash escapes, and scanning stops as soon as the depth
 * passes max_depth. Example: [{"a":"["}] gives 2.
 */
#include "base/json_depth.h"

namespace vemo {

std::size_t json_nesting_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > max_depth) return deepest;
        }
        break;
      case ']':
      case '}':
        // Unmatched closers are ignored rather than driving depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace vemo
