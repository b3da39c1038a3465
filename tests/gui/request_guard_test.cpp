/*
 * Checks the two header tests that decide whether a request to the local page is accepted: the
 * Host header against the interface the server listens on, and the Origin against the page's own
 * scheme, host and port. Both are pure functions driven by fixed cases.
 */
#include "gui/request_guard.h"

#include <gtest/gtest.h>

namespace vemo::gui {
namespace {

TEST(RequestGuardTest, HostHeaders) {
  struct Case {
    const char* host;
    const char* interface;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", true},
      {"192.168.1.20:8080", "0.0.0.0", true},
      {"[::1]:8080", "127.0.0.1", true},
      {"[::1]", "127.0.0.1", true},
      {"localhost:8080", "127.0.0.1", true},
      {"LOCALHOST", "127.0.0.1", true},
      {"radio-pc.lan:8080", "radio-pc.lan", true},
      {"evil.example:8080", "127.0.0.1", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.nip.io:8080", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"[::1:8080", "127.0.0.1", false},
      {"localhost:80x", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_allowed(c.host, c.interface), c.allowed) << c.host;
  }
}

// An Origin passes only as http with exactly the page's host and port. https, another port, the
// opaque null origin and an empty header all fail.
TEST(RequestGuardTest, OriginMustBeThePagesOwn) {
  EXPECT_TRUE(origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_TRUE(origin_allowed("http://LocalHost:8080", "localhost:8080"));
  EXPECT_FALSE(origin_allowed("http://127.0.0.1:8081", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed("http://evil.example", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed("null", "127.0.0.1:8080"));
  EXPECT_FALSE(origin_allowed("", "127.0.0.1:8080"));
}

}  // namespace
}  // namespace vemo::gui
