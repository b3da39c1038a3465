// The content of the configuration file: parsed as at start-up, then logged
// (masked) and written back as a save would.
#include <cstdint>
#include <string>

#include "base/config_store.h"
#include "base/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vemo::Json doc;
  try {
    doc = vemo::parse_config_text(text, "config.json");
  } catch (const vemo::ConfigError&) {
    return 0;
  }
  (void)vemo::log::masked(doc);
  (void)vemo::serialize_config(doc);
  return 0;
}
