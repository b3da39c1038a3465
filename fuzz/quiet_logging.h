// Every target turns the program's logging off: a fuzzer feeds millions of
// bad inputs, and writing a line for each would only slow it down.
#pragma once

#include "base/logging.h"

namespace vemo::fuzz {

inline void quiet_logging() { log::root()->set_level(spdlog::level::off); }

}  // namespace vemo::fuzz
