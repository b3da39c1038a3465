// Picks a channel's input by the name of its configured input device.
#include "channel/channel.h"
#include "sources/rtp_input.h"
#include "sources/sound_card_input.h"
#include "sources/trunk_recorder_input.h"

namespace vemo {

std::unique_ptr<InputSource> make_input_source(Channel& channel, std::shared_ptr<UdpListener> self,
                                               AppContext& ctx) {
  Json name = channel.input_device().value("name", Json());
  if (name == kTrunkRecorderName) {
    return make_trunk_recorder_input(channel, std::move(self), ctx);
  }
  if (name == kMindshareName) return make_rtp_input(channel, std::move(self), ctx);
  return make_sound_card_input(channel, ctx);
}

}  // namespace vemo
