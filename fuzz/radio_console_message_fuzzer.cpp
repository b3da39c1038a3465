// A radio-console message on its own (what follows the 12-byte RTP header):
// the bit fields and the talker record, with its lossy UTF-8 decoding.
#include <cstdint>
#include <exception>

#include "sources/mindshare_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vemo::decode_utf8_lossy({data, size});
  try {
    // The decoded text must be valid UTF-8: dump() throws otherwise.
    (void)vemo::decode_mindshare_message({data, size}).dump();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
