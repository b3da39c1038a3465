// One UDP datagram at the RTP input: the RTP header, then either mu-law audio
// (expanded to samples) or a radio-console message (decoded, its talker
// remembered in a small alias store).
#include <cstdint>
#include <exception>

#include "sources/alias_map.h"
#include "sources/mindshare_message.h"
#include "sources/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vemo::AliasMap aliases(16);
  const std::span<const std::uint8_t> datagram(data, size);
  try {
    const vemo::RtpPacket packet = vemo::parse_rtp_packet(datagram);
    if (packet.payload_type == 0) {
      (void)vemo::mulaw_to_pcm(packet.payload);
    } else {
      const vemo::Json message = vemo::decode_mindshare_message(datagram.subspan(12));
      if (message.contains("stream_info")) {
        const vemo::Json& talker = message["stream_info"]["ani_data_decoded"];
        if (talker.is_object() && talker.contains("sourceID")) {
          const auto id = talker["sourceID"].get<std::string>();
          const auto alias = talker.value("sourceAlias", std::string());
          if (alias.empty()) {
            (void)aliases.find(id);
          } else {
            aliases.store(id, alias);
          }
        }
      }
      (void)message.dump();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
