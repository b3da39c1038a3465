// A binary message from the audio server: another member's audio packet.
#include <cstdint>
#include <stdexcept>

#include "receive/received_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto packet = vemo::parse_received_packet({data, size});
    (void)vemo::make_player_key(packet.sending_member_id, "channel", packet.client_random_id);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
