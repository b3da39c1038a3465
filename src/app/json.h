// The one JSON type of the program: maps keep their insertion order, as the
// configuration file and the wire messages need.
#pragma once

#include <nlohmann/json.hpp>

namespace vemo {

using Json = nlohmann::ordered_json;

}  // namespace vemo
