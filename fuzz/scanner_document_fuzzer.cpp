// Lines from the scanner's serial port: collected into documents, each
// parsed into a scanner status.
#include <cstdint>
#include <string_view>

#include "sources/scanner_document.h"
#include "sources/scanner_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vemo::ScannerDocument document(4096);
  while (!text.empty()) {
    const auto end = text.find('\r');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (document.add_line(line) == vemo::ScannerDocument::Result::kComplete) {
      if (auto info = vemo::parse_scanner_info(document.take())) {
        (void)vemo::to_json(info->status).dump();
      }
    }
  }
  // The whole input as one document, too.
  if (auto info = vemo::parse_scanner_info({reinterpret_cast<const char*>(data), size})) {
    (void)vemo::to_json(info->status).dump();
  }
  return 0;
}
