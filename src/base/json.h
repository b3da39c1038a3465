// The one JSON type of the program: maps keep their insertion order, as the
// configuration file and the wire messages need.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vemo {

using Json = nlohmann::ordered_json;

// A value as text: a string as it stands, anything else as its JSON text.
inline std::string json_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The configured scan_mode of an input_device record as text; "scan" when the
// key is absent or null (or the record is not a map).
inline std::string configured_scan_mode_of(const Json& input_device) {
  if (!input_device.is_object()) return "scan";
  auto it = input_device.find("scan_mode");
  if (it == input_device.end() || it->is_null()) return "scan";
  return json_text(*it);
}

}  // namespace vemo
