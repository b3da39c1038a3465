// Nesting limits for JSON that comes from outside. Parsing, copying and
// writing a JSON tree recurse once per level, so a document nested a few
// thousand levels deep exhausts the stack; these checks run first and
// themselves recurse no deeper than the limit. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace vemo::gui {

// True when the JSON text opens more than `limit` lists or maps inside one
// another. Brackets inside strings do not count; the text need not be valid.
bool text_nested_deeper_than(std::string_view text, std::size_t limit);

// The same for a parsed value: a plain value has depth 0, a list or map of
// plain values 1.
bool nested_deeper_than(const Json& value, std::size_t limit);

}  // namespace vemo::gui
