/*
 * Reports whether JSON text or a parsed value nests deeper than a given limit.
 */
#include "gui/json_limits.h"

#include "base/json_depth.h"

namespace vemo::gui {

bool text_nested_deeper_than(std::string_view text, std::size_t limit) {
  return !json_depth_within(text, limit);
}

bool nested_deeper_than(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return false;
  // limit is the number of levels still allowed: for [[1]] with limit 1, the inner [1] is reached
  // with limit 0 and is structured, so the result is true.
  if (limit == 0) return true;
  for (const auto& item : value) {
    if (nested_deeper_than(item, limit - 1)) return true;
  }
  return false;
}

}  // namespace vemo::gui
