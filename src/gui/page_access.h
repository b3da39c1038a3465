// Who may use the page: only a browser that shows the secret the program
// made at start. The operator gets it in the page's address (printed at start,
// opened by the tray); the first request with it sets a session cookie, after
// which the address is clean again. Another local user or a host on the
// network can reach the port, but not the secret. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemo::gui {

// 32 random bytes from OpenSSL's generator as 64 hex digits. Throws when the
// generator fails.
std::string make_session_token();

// "http://<host>:<port>/?token=<token>"; an IPv6 host goes in brackets, and
// an unspecified address (0.0.0.0, ::, empty) becomes 127.0.0.1.
std::string page_url(std::string_view host, int port, std::string_view token);

// Compares in time that depends only on the lengths; an empty secret never
// matches.
bool token_matches(std::optional<std::string_view> presented, std::string_view secret);

// The value of the `token` query parameter of a request target.
std::optional<std::string_view> query_token(std::string_view target);
// The target without its `token` query parameter (other parameters kept).
std::string target_without_token(std::string_view target);

// The session cookie's name: one per port, so that programs on other ports of
// the same host keep their own.
std::string session_cookie_name(unsigned short port);
// The value of cookie `name` in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view cookie_header,
                                             std::string_view name);
// A Set-Cookie value for the session: HttpOnly, SameSite=Strict, whole site.
std::string session_cookie(std::string_view name, std::string_view token);

}  // namespace vemo::gui
