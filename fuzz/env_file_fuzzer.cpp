// The text of the environment file (web/.env).
#include <cstdint>
#include <string_view>

#include "base/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : vemo::parse_env_text(text)) {
    if (key.empty()) __builtin_trap();
  }
  return 0;
}
