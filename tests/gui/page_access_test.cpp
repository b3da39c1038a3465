/*
 * Checks the helpers that guard the local page with a per-session secret: random tokens, exact
 * token comparison, the page link that carries the token, reading and stripping the token from a
 * request target, and a cookie named per port. Each test calls the free functions directly with
 * fixed inputs, so the tests share no state and can run in any order.
 */
#include "gui/page_access.h"

#include <set>

#include <gtest/gtest.h>

namespace vemo::gui {
namespace {

TEST(PageAccessTest, TokensAreFreshHexSecrets) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    // Each of the eight draws must be 64 lowercase hex digits, which is 256 bits. Collecting them
    // in a set then shows that no token repeats.
    auto token = make_session_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(PageAccessTest, TokenMatchesOnlyTheWholeSecret) {
  EXPECT_TRUE(token_matches("abc123", "abc123"));
  EXPECT_FALSE(token_matches("abc124", "abc123"));
  EXPECT_FALSE(token_matches("abc12", "abc123"));
  EXPECT_FALSE(token_matches("abc1234", "abc123"));
  EXPECT_FALSE(token_matches(std::nullopt, "abc123"));
  // Two empty strings must not match, so an empty expected secret never lets a request through.
  EXPECT_FALSE(token_matches("", ""));
}

TEST(PageAccessTest, PageUrls) {
  struct Case {
    const char* host;
    const char* url;
  } cases[] = {
      {"127.0.0.1", "http://127.0.0.1:8765/?token=t0k"},
      {"192.168.1.20", "http://192.168.1.20:8765/?token=t0k"},
      {"0.0.0.0", "http://127.0.0.1:8765/?token=t0k"},
      {"", "http://127.0.0.1:8765/?token=t0k"},
      {"::", "http://127.0.0.1:8765/?token=t0k"},
      {"::1", "http://[::1]:8765/?token=t0k"},
      {"localhost", "http://localhost:8765/?token=t0k"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_url(c.host, 8765, "t0k"), c.url) << c.host;
}

TEST(PageAccessTest, TokenInTheTarget) {
  struct Case {
    const char* target;
    std::optional<std::string_view> token;
    const char* clean;
  } cases[] = {
      {"/", std::nullopt, "/"},
      {"/?token=abc", "abc", "/"},
      {"/?token=", "", "/"},
      {"/app.js?v=2&token=abc&x=1", "abc", "/app.js?v=2&x=1"},
      {"/?tokens=abc", std::nullopt, "/?tokens=abc"},
      {"/?token=abc&token=def", "abc", "/"},
      {"/bridge?token=abc#frag", "abc", "/bridge"},
  };
  // Only a parameter named exactly token counts. Of two copies the first value is returned, every
  // copy is stripped and the fragment is dropped. For example, /app.js?v=2&token=abc&x=1 keeps
  // v=2&x=1 in its order.
  for (const auto& c : cases) {
    EXPECT_EQ(query_token(c.target), c.token) << c.target;
    EXPECT_EQ(target_without_token(c.target), c.clean) << c.target;
  }
}

TEST(PageAccessTest, SessionCookie) {
  EXPECT_EQ(session_cookie_name(8765), "vemo_session_8765");
  EXPECT_EQ(session_cookie("vemo_session_8765", "abc"),
            "vemo_session_8765=abc; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(cookie_value("a=1; vemo_session_8765=abc; b=2", "vemo_session_8765"), "abc");
  EXPECT_EQ(cookie_value("vemo_session_8765=abc", "vemo_session_8765"), "abc");
  // vemo_session_87650 starts with the wanted name but is a different cookie, so a match on the
  // prefix alone must not count.
  EXPECT_EQ(cookie_value("vemo_session_87650=abc", "vemo_session_8765"), std::nullopt);
  EXPECT_EQ(cookie_value("", "vemo_session_8765"), std::nullopt);
}

}  // namespace
}  // namespace vemo::gui
