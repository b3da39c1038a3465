// The relay: TLS listeners, the hub, the metrics and a small pool of threads
// around one io_context. start() binds (port 0 picks a free port, see
// ports()) and starts the threads; stop() closes the listeners, ends every
// connection (members get a "going away" close) and joins the threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/relay_config.h"

namespace vemo::relay {

class RelayServer {
 public:
  // Uses config.cert_file/key_file; they must be set (see prepare_tls()).
  RelayServer(RelayConfig config, Hub::Clock clock = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds every listener and starts the threads; throws when a bind fails.
  void start();
  // Idempotent; any thread but the pool's own.
  void stop();
  // Blocks until stop() has been called and the threads have ended.
  void wait();

  std::vector<std::uint16_t> ports() const;
  const Metrics& metrics() const;
  const Hub& hub() const;
  const RelayConfig& config() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills in cert_file and key_file: with none configured, a generated
// certificate beside the configuration file. Returns the CA file a bridge
// should trust ("" when the configuration names its own certificate).
std::string prepare_tls(RelayConfig& config);

}  // namespace vemo::relay
