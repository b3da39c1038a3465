// Turning the text of one scanner status document into a scanner status. Pure
// functions (apart from their diagnostics); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sources/scanner_status.h"

namespace vemo {

struct ScannerInfo {
  std::string root;  // the root element's name, "ScannerInfo" for a status
  ScannerStatus status;
};

// Parses the part between the first XML declaration and the next one (text
// before the declaration is dropped). Only the root's direct children count;
// of two children with one name the last wins. Attribute values are UTF-8,
// invalid sequences replaced. A document that fails only because of bare '&'
// or '<' inside attribute values is repaired and parsed again (the repair is
// logged at DEBUG). On failure writes "unable to parse" to standard output and
// returns nothing.
std::optional<ScannerInfo> parse_scanner_info(std::string_view text);

// Escapes '<' and any '&' that does not start a character or entity reference
// inside quoted attribute values. Returns the repaired text and sets `repairs`
// to the number of characters escaped.
std::string repair_attribute_values(std::string_view xml, int& repairs);

}  // namespace vemo
