// The program context a UDP input needs in tests: its own listener manager and
// a configuration and page link that nothing reads.
#pragma once

#include "app/app_context.h"
#include "app/clock.h"
#include "app/config_store.h"
#include "app/page_link.h"
#include "sources/udp_socket_manager.h"

namespace vemo::test {

struct UdpTestContext {
  UDPSocketManager udp;
  ConfigStore config{"unused.json"};
  PageLink page{false, SystemClock::instance()};
  AppContext ctx{config, page, SystemClock::instance(), {}, false, &udp};
};

}  // namespace vemo::test
