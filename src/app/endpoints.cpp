/*
 * Picks the server endpoints of an environment from a name lookup, parses port text strictly, and
 * finds the executable's folder for resource files.
 */
#include "app/endpoints.h"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace vemo {
namespace {

std::filesystem::path executable_path() {
#ifdef _WIN32
  // Starts at MAX_PATH and doubles whenever the result fills the buffer, since n equal to the size
  // means the path was cut short.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
#else
  std::error_code ec;
  // Any error reading the link gives an empty path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
#endif
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Digits only, with no sign or spaces. Parsing stops as soon as the value passes 65535, so it
// cannot overflow. "" and "0" are refused, and "08080" gives 8080.
std::optional<int> parse_port(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

Endpoints select_endpoints(const std::string& environment, const EnvLookup& lookup) {
  Endpoints e;
  // For "QA" this reads API_URL_QA. Missing variables give empty strings, and an unset port means
  // 443, but a port that is set and invalid throws StartupError.
  e.api_url = lookup("API_URL_" + environment).value_or("");
  e.audio_server_url = lookup("AUDIO_SERVER_URL_" + environment).value_or("");
  const std::string port_var = "AUDIO_SERVER_PORT_" + environment;
  const std::string port_text = lookup(port_var).value_or("443");
  auto port = parse_port(port_text);
  if (!port) {
    throw StartupError(port_var + " must be a port number from 1 to 65535, not '" + port_text +
                       "'");
  }
  e.audio_server_port = *port;
  return e;
}

const std::filesystem::path& resource_dir() {
  // Computed once, on the first call. Without a known executable path it falls back to the working
  // directory of that moment.
  static const std::filesystem::path dir = [] {
    auto exe = executable_path();
    return exe.empty() ? std::filesystem::current_path() : exe.parent_path();
  }();
  return dir;
}

std::filesystem::path resource_path(const std::filesystem::path& rel) {
  return resource_dir() / rel;
}

}  // namespace vemo
