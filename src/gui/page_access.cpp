/*
 * Builds and checks the page's session secret. A random hex token goes into the page address, is
 * read back from a request target's query and stripped from that target, and is carried afterwards
 * in a per-port cookie. Query and cookie parsing share for_each_pair, and both keep the first item
 * with the wanted name. A presented token is compared with CRYPTO_memcmp once the lengths agree.
 */
#include "gui/page_access.h"

#include <array>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace vemo::gui {
namespace {

constexpr std::string_view kTokenParameter = "token";

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(name, value, whole) for each "name=value" item of a list split at `sep`.
template <class F>
void for_each_pair(std::string_view list, char sep, F&& f) {
  // Splits "a=1&b&&c= 2" into (a,1), (b,""), ("",""), (c,2); an item without '=' gets an empty
  // value, and a trailing separator adds no item.
  while (!list.empty()) {
    auto cut = list.find(sep);
    auto item = list.substr(0, cut);
    list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
    auto eq = item.find('=');
    auto name = trim(item.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string_view() : trim(item.substr(eq + 1));
    f(name, value, item);
  }
}

}  // namespace

std::string make_session_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("cannot make the page's session secret: no random bytes");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // Each byte becomes two lowercase hex digits, high nibble first, so 0x3f gives "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  // Wipes the raw bytes once they are encoded, leaving only the hex copy.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::string page_url(std::string_view host, int port, std::string_view token) {
  std::string name(host);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(name, ec);
  // A host that does not parse as an IP address is used as a name unchanged; "::1" becomes
  // "[::1]".
  if (name.empty() || (!ec && address.is_unspecified())) {
    name = "127.0.0.1";
  } else if (!ec && address.is_v6()) {
    name = "[" + name + "]";
  }
  return "http://" + name + ":" + std::to_string(port) + "/?" + std::string(kTokenParameter) +
         "=" + std::string(token);
}

bool token_matches(std::optional<std::string_view> presented, std::string_view secret) {
  // The length check returns early, so timing can reveal only whether the lengths differ.
  if (!presented || secret.empty() || presented->size() != secret.size()) return false;
  return CRYPTO_memcmp(presented->data(), secret.data(), secret.size()) == 0;
}

std::optional<std::string_view> query_token(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = target.substr(q + 1);
  // A fragment is cut off before the parameters are read.
  query = query.substr(0, query.find('#'));
  std::optional<std::string_view> found;
  for_each_pair(query, '&', [&](std::string_view name, std::string_view value, std::string_view) {
    // Only the first token parameter counts: "token=a&token=b" gives "a".
    if (name == kTokenParameter && !found) found = value;
  });
  return found;
}

std::string target_without_token(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q));
  auto query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::string kept;
  for_each_pair(query, '&', [&](std::string_view name, std::string_view, std::string_view item) {
    // Token items and empty items are dropped: "/x?a=1&token=t&&b" becomes "/x?a=1&b", and
    // "/?token=t#top" becomes "/" because the fragment is not kept.
    if (name == kTokenParameter || item.empty()) return;
    if (!kept.empty()) kept.push_back('&');
    kept.append(item);
  });
  if (!kept.empty()) out += "?" + kept;
  return out;
}

std::string session_cookie_name(unsigned short port) {
  return "vemo_session_" + std::to_string(port);
}

std::optional<std::string_view> cookie_value(std::string_view cookie_header,
                                             std::string_view name) {
  std::optional<std::string_view> found;
  for_each_pair(cookie_header, ';', [&](std::string_view n, std::string_view value,
                                        std::string_view) {
    if (n == name && !found) found = value;
  });
  return found;
}

std::string session_cookie(std::string_view name, std::string_view token) {
  return std::string(name) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace vemo::gui
