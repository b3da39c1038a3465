#include "gui/request_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace vemo::gui {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Splits "name:port" or "[v6]:port"; false when the port part is malformed.
bool split_host(std::string_view host, std::string_view& name, bool& bracketed) {
  bracketed = false;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    bracketed = true;
    auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Uses the last colon, so an unbracketed IPv6 literal such as "::1" splits into ":" and "1"
    // and is refused further down.
    auto colon = host.rfind(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
  }
  // An empty port or one of up to five digits is accepted; the number itself is not checked.
  if (port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool host_allowed(std::string_view host, std::string_view gui_interface) {
  std::string_view name;
  bool bracketed = false;
  if (host.empty() || !split_host(host, name, bracketed) || name.empty()) return false;
  boost::system::error_code ec;
  if (bracketed) {
    boost::asio::ip::make_address_v6(std::string(name), ec);
    return !ec;
  }
  boost::asio::ip::make_address_v4(std::string(name), ec);
  if (!ec) return true;
  std::string n = lower(name);
  // One trailing dot is dropped, so "LocalHost.:8080" matches "localhost".
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n == "localhost" || (!gui_interface.empty() && n == lower(gui_interface));
}

bool origin_allowed(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  // The origin must hold more than the scheme alone.
  if (host.empty() || origin.size() <= kScheme.size()) return false;
  if (!iequals(origin.substr(0, kScheme.size()), kScheme)) return false;
  return iequals(origin.substr(kScheme.size()), host);
}

}  // namespace vemo::gui
