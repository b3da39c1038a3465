// Picks a channel's input by the name of its configured input device.
#include <stdexcept>

#include "channel/channel.h"

namespace vemo {

std::unique_ptr<InputSource> make_input_source(Channel& channel, std::shared_ptr<UdpListener> self,
                                               AppContext& ctx) {
  throw std::runtime_error("no input available for channel " + channel.channel_id());
}

}  // namespace vemo
