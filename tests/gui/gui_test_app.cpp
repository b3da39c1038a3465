// A small program that serves the real page for browser tests: the
// configuration from a file, a registry whose authorization answer comes from
// the command line, channels whose input is silent and whose audio server is a
// closed loopback port, and optionally moving meters and talker names. It runs
// headless through the real run mode, so close_program and Ctrl-C end it as
// they end the program.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/app_context.h"
#include "app/channel_registry.h"
#include "base/clock.h"
#include "base/config_store.h"
#include "app/interrupt_watcher.h"
#include "app/page_operations.h"
#include "app/recent_log.h"
#include "app/shutdown.h"
#include "base/event_loop.h"
#include "sources/source_services.h"
#include "base/logging.h"
#include "base/page_link.h"
#include "channel/channel.h"
#include "gui/operations.h"
#include "gui/page_access.h"
#include "gui/run_mode.h"
#include "channel/input_source.h"

namespace {

class SilentInput final : public vemo::InputSource {};

// Meters and names that move on the first two channels, so that a screenshot
// shows a live page; the others stay as the tests set them.
void demo_loop(std::stop_token stop, vemo::PageLink& page, vemo::ChannelRegistry& registry) {
  for (int tick = 0; !stop.stop_requested(); ++tick) {
    int n = 0;
    for (const auto& id : registry.ids()) {
      if (n == 2) break;
      double phase = tick * 0.35 + n * 1.7;
      page.updateAudioLevel(id, "rx", static_cast<int>(45 + 30 * std::sin(phase)));
      page.updateAudioLevel(id, "tx", n == 0 ? static_cast<int>(60 + 25 * std::sin(phase * 1.3)) : 0);
      page.updateSenderName(id, n == 0 ? "RX: Engine 7" : "");
      page.updateTxRadioSenderName(id, n == 0 ? "TX: Dispatch console" : "");
      ++n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread: Ctrl-C and SIGTERM end the program as they end
  // the real one.
  vemo::InterruptWatcher interrupts([](int) {
    LOG_INFO("Shutting down...");
    vemo::gui::exit_now(0);
  });

  CLI::App cli("GUI test program");
  std::string config_file, web_dir, log_dir = "logfiles", authorized_json;
  int port = 0;
  bool demo = false;
  cli.add_option("--config", config_file)->required();
  cli.add_option("--web", web_dir)->required();
  cli.add_option("--port", port)->required();
  cli.add_option("--logs", log_dir);
  cli.add_option("--authorized", authorized_json, "JSON list of authorization records");
  cli.add_flag("--demo", demo);
  CLI11_PARSE(cli, argc, argv);

  auto& clock = vemo::SystemClock::instance();
  vemo::ConfigStore config(config_file);
  config.load();
  vemo::PageLink page(true, clock);
  vemo::EventLoop loop(1);
  vemo::AppContext ctx{config, page, clock, loop, {}};
  ctx.endpoints = {"https://127.0.0.1:1/", "127.0.0.1", 1};

  vemo::log::SetupOptions logging;
  logging.log_dir = log_dir;
  logging.level = vemo::log::level_from_config(config.get("log_level"));
  logging.page = &page;
  vemo::log::setup(logging);
  vemo::RecentLog recent_log;
  recent_log.attach();

  std::optional<vemo::Json> authorized;
  if (!authorized_json.empty()) authorized = vemo::Json::parse(authorized_json);
  vemo::ChannelRegistry registry(
      ctx, vemo::SourceServices{config}, [&](const std::string&) { return authorized; },
      [](const std::string& id, vemo::AppContext& c) {
        return vemo::Channel::create(id, c, [](vemo::ChannelOps&, const auto&) {
          return std::make_shared<SilentInput>();
        });
      });
  registry.refresh_channels();

  vemo::Shutdown shutdown(registry, nullptr, &loop);
  vemo::gui::Operations operations;
  vemo::PageOperationDeps deps{ctx, registry, nullptr, &shutdown};
  deps.recent_log = &recent_log;
  deps.environment = "QA";
  vemo::register_page_operations(operations, deps);
  std::jthread demo_thread;
  if (demo) demo_thread = std::jthread([&](std::stop_token s) { demo_loop(s, page, registry); });

  vemo::gui::RunOptions options;
  options.headless = true;
  options.gui_interface = "127.0.0.1";
  options.gui_port = port;
  options.web_dir = web_dir;
  options.session_token = vemo::gui::make_session_token();
  std::cout << "serving on port " << port << std::endl;
  std::cout << "Open the GUI at "
            << vemo::gui::page_url(options.gui_interface, port, options.session_token) << std::endl;
  return vemo::gui::run_mode(options, page, operations);
}
