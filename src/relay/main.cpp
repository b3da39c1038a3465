// vemostream-relay: the server side of VemoStream, for operators who link
// their bridges over their own server. See docs/relay.md.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include "relay/relay_config.h"
#include "relay/relay_server.h"

namespace {

spdlog::level::level_enum level_of(const std::string& text) {
  if (text == "trace") return spdlog::level::trace;
  if (text == "debug") return spdlog::level::debug;
  if (text == "warning") return spdlog::level::warn;
  if (text == "error") return spdlog::level::err;
  return spdlog::level::info;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"VemoStream relay: shares channels between bridges"};
  std::string config_file = "relay.json";
  bool check_only = false;
  app.add_option("-c,--config", config_file, "configuration file")->capture_default_str();
  app.add_flag("--check", check_only, "check the configuration (and the certificate) and exit");
  CLI11_PARSE(app, argc, argv);

  spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e - %^%l%$ - %v");
  vemo::relay::RelayConfig config;
  std::string ca_file;
  try {
    config = vemo::relay::load_relay_config(config_file);
    spdlog::set_level(level_of(config.log_level));
    ca_file = vemo::relay::prepare_tls(config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemostream-relay: %s\n", e.what());
    return 1;
  }
  if (check_only) {
    std::printf("%s: %zu channels, %zu members\n", config_file.c_str(), config.channels.size(),
                config.members.size());
    return 0;
  }

  // Signals are taken by sigwait() below; every thread started from here on
  // inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    vemo::relay::RelayServer server(std::move(config));
    server.start();
    spdlog::info("relay running: {} channels, {} members; status page and /metrics on the same port",
                 server.config().channels.size(), server.config().members.size());
    int signal = 0;
    sigwait(&signals, &signal);
    spdlog::info("stopping ({})", signal == SIGINT ? "interrupt" : "terminate");
    server.stop();
    server.wait();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vemostream-relay: %s\n", e.what());
    return 1;
  }
  spdlog::info("relay stopped");
  return 0;
}
