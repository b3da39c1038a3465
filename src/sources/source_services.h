// The process-wide services the inputs are built with: the UDP listener
// manager and the audio system. The program's top layer owns both.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace vemo {

class AudioSystem;
class Clock;
class ChannelOps;
class ConfigStore;
class InputSource;
class PageLink;
class UDPSocketManager;

struct SourceServices {
  ConfigStore& config;
  UDPSocketManager* udp = nullptr;  // null: no UDP inputs
  AudioSystem* audio = nullptr;     // null: no sound cards
  PageLink* page = nullptr;         // the scanner loop's texts; null: no scanner mode
  const Clock* clock = nullptr;     // the capture watchdog's; null: the system clock
};

// Picks a channel's input by the name of its configured input device and
// builds it; UDP inputs handle their datagrams on `executor` (the channel's
// strand). Throws when the input cannot be opened.
std::shared_ptr<InputSource> make_input_source(ChannelOps& channel,
                                               const boost::asio::any_io_executor& executor,
                                               const SourceServices& services);

}  // namespace vemo
