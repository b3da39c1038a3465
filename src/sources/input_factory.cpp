// Picks a channel's input by the name of its configured input device.
#include "channel/channel_ops.h"
#include "channel/input_source.h"
#include "sources/rtp_input.h"
#include "sources/sound_card_input.h"
#include "sources/source_services.h"
#include "sources/trunk_recorder_input.h"

namespace vemo {

// Picks the input by the device's name alone; the chosen factory reads the rest of the
// configuration.
std::shared_ptr<InputSource> make_input_source(ChannelOps& channel,
                                               const boost::asio::any_io_executor& executor,
                                               const SourceServices& services) {
  Json device = channel.input_device();
  // value() with a null default avoids a throw when name is absent. A non-object device, a missing
  // name or any name matching neither UDP input falls through to the sound card input.
  Json name = device.is_object() ? device.value("name", Json()) : Json();
  if (name == kTrunkRecorderName) return make_trunk_recorder_input(channel, executor, services);
  if (name == kMindshareName) return make_rtp_input(channel, executor, services);
  return make_sound_card_input(channel, executor, services);
}

}  // namespace vemo
