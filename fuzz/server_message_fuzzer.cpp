// A text message from the audio server, taken as the channel takes it: the
// connection's nesting limit, the parse, the relayed tx_start/tx_end fields
// and the log line's dump.
#include <cstdint>
#include <exception>
#include <string_view>

#include "base/json_depth.h"
#include "channel/connection.h"
#include "receive/received_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vemo::json_depth_within(text, vemo::ConnectionParams{}.max_message_depth)) return 0;
  const vemo::Json message = vemo::Json::parse(text, nullptr, false);
  if (message.is_discarded()) return 0;
  if (message.is_object()) {
    auto action = message.find("action");
    if (action != message.end() && (*action == "tx_start" || *action == "tx_end")) {
      try {
        const auto control = vemo::parse_received_control(message);
        (void)vemo::make_player_key(control.sending_member_id, control.channel_id,
                                    control.client_random_id);
      } catch (const std::invalid_argument&) {
      }
    }
  }
  (void)message.dump(-1, ' ', true, vemo::Json::error_handler_t::replace);
  return 0;
}
