// Tests that need a service the test script provides (the PulseAudio test
// server, the browser) skip without it when run by hand, and fail instead when
// the script has promised the service (VEMO_REQUIRE_SERVICES=1), so that a run
// that lost its server cannot pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace vemo::test {

inline bool services_required() {
  const char* value = std::getenv("VEMO_REQUIRE_SERVICES");
  return value && std::string_view(value) == "1";
}

}  // namespace vemo::test

// Ends the test: skipped, or failed when services are required. `message`
// may be a stream expression ("no " << name).
#define VEMO_MISSING_SERVICE(message)                 \
  do {                                                \
    if (::vemo::test::services_required()) {          \
      GTEST_FAIL() << message;                        \
    } else {                                          \
      GTEST_SKIP() << message;                        \
    }                                                 \
  } while (0)
