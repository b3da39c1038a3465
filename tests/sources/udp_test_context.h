// What the UDP inputs need in tests: an event loop, a listener manager on a
// manual clock (the silence rule fires when the test moves the clock), the
// services the inputs are built with, and a strand for their datagrams.
#pragma once

#include "base/config_store.h"
#include "base/event_loop.h"
#include "sources/source_services.h"
#include "sources/udp_socket_manager.h"
#include "support/manual_clock.h"

namespace vemo::test {

struct UdpTestContext {
  ManualClock clock;
  EventLoop loop{2};
  UDPSocketManager udp{loop, clock};
  ConfigStore config{"unused.json"};
  SourceServices services{config, &udp, nullptr};
  EventLoop::Strand strand = loop.make_strand();

  // Moves the clock past the silence window, so that every port that has
  // gone quiet clears its mark and tells its listeners.
  void pass_silence() { clock.advance(UDPSocketManager::kSilenceCheckDelay + 0.01); }
};

}  // namespace vemo::test
