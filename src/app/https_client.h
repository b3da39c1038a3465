// A small HTTPS client for the authorization API: one GET with headers, the
// certificate and host name verified against OpenSSL's default trust store.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace vemo {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Splits "https://host[:port]/path" and sends GET. Plain "http://" URLs are
// refused. Returns nothing when no answer came (bad URL, no connection,
// TLS failure, time-out); `error` then says why.
std::optional<HttpResponse> https_get(const std::string& url,
                                      const std::map<std::string, std::string>& headers,
                                      std::chrono::milliseconds timeout, std::string* error = nullptr);

}  // namespace vemo
