// How deeply a JSON text nests, measured on the text before anything parses
// it. The parser copes with any depth, but dumping, copying and comparing a
// document recurse once per level, so a document from outside is checked
// here first and refused when it nests too deeply.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemo {

// The deepest nesting of arrays and objects in `text` ('[' and '{' inside
// strings do not count), but at most `max_depth` + 1: the scan stops at the
// first level beyond `max_depth`. Works on any text, JSON or not.
std::size_t json_nesting_depth(std::string_view text, std::size_t max_depth);

inline bool json_depth_within(std::string_view text, std::size_t max_depth) {
  return json_nesting_depth(text, max_depth) <= max_depth;
}

}  // namespace vemo
