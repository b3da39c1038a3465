// Real server connections with short deadlines, so that a fault the client
// finds through its ping, pong or handshake deadline costs a test a second
// rather than the half minute a real link allows.
#pragma once

#include <chrono>
#include <memory>

#include "base/tls_client.h"
#include "channel/connection.h"

namespace vemo::test {

struct QuickDeadlines {
  std::chrono::milliseconds ping_interval{250};
  std::chrono::milliseconds pong_timeout{1'000};
  std::chrono::milliseconds timeout{1'000};  // each set-up step, TLS handshake included
};

inline ConnectionFactory quick_connection_factory(QuickDeadlines deadlines = {}) {
  auto real = server_connection_factory(make_client_tls_context());
  return [real, deadlines](ConnectionParams params, ConnectionHandlers handlers,
                           const boost::asio::any_io_executor& executor) {
    params.ping_interval = deadlines.ping_interval;
    params.pong_timeout = deadlines.pong_timeout;
    params.timeout = deadlines.timeout;
    return real(std::move(params), std::move(handlers), executor);
  };
}

}  // namespace vemo::test
