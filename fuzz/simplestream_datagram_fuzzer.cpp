// One UDP datagram at the simplestream input: length-prefixed JSON metadata
// followed by little-endian PCM.
#include <cstdint>
#include <exception>
#include <vector>

#include "sources/simplestream_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto datagram = vemo::parse_simplestream({data, size});
    std::vector<std::int16_t> samples;
    vemo::samples_from_le_bytes(datagram.audio, samples);
    (void)datagram.metadata.dump();
  } catch (const std::exception&) {
  }
  return 0;
}
