// The program's entry: start-up in its fixed order, then the run mode.
#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "app/channel_registry.h"
#include "app/interrupt_watcher.h"
#include "app/page_operations.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "app/startup_summary.h"
#include "app/recent_log.h"
#include "app/endpoints.h"
#include "audio/startup_probe.h"
#include "base/app_context.h"
#include "base/clock.h"
#include "base/config_number.h"
#include "base/config_store.h"
#include "base/event_loop.h"
#include "base/logging.h"
#include "base/page_link.h"
#include "base/tls_client.h"
#include "gui/operations.h"
#include "gui/page_access.h"
#include "gui/run_mode.h"
#include "receive/hid.h"
#include "sources/source_services.h"
#include "sources/udp_socket_manager.h"

namespace {

// The GUI address from the configuration; the run mode's defaults where a
// value is missing or of the wrong type.
void read_gui_address(const vemo::ConfigStore& config, vemo::gui::RunOptions& run) {
  vemo::Json iface = config.get("gui_interface");
  if (iface.is_string()) run.gui_interface = iface.get<std::string>();
  vemo::Json port = config.get("gui_port");
  if (port.is_string()) {
    try {
      port = std::stoll(port.get<std::string>());
    } catch (const std::exception&) {
      LOG_WARNING("gui_port {} is not a number; using {}", port.dump(), run.gui_port);
      return;
    }
  }
  run.gui_port = static_cast<int>(vemo::checked_integer(port, "gui_port", 1, 65535, run.gui_port));
}

std::size_t configured_channel_count(const vemo::ConfigStore& config) {
  vemo::Json channels = config.get("channels");
  return channels.is_object() ? channels.size() : 0;
}

// Set once the channels exist; until then an interrupt simply ends the process.
std::atomic<vemo::Shutdown*> g_shutdown{nullptr};

}  // namespace

int main(int argc, char** argv) {
  // First, before any other thread exists: every later thread leaves Ctrl-C
  // and SIGTERM to the watcher, which runs the shutdown sequence (open
  // transmissions end with tx_end) and ends the process with status 0.
  vemo::InterruptWatcher interrupts([](int) {
    if (vemo::Shutdown* shutdown = g_shutdown.load()) {
      vemo::Shutdown::Steps steps;
      steps.settle_time = std::chrono::milliseconds(0);
      shutdown->run("Shutting down...", steps);
    }
    LOG_INFO("Shutting down...");
    vemo::gui::exit_now(0);
  });

  auto prepared = vemo::prepare_startup(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&prepared)) return *status;
  const vemo::StartupSettings& settings = std::get<vemo::StartupSettings>(prepared);
  const vemo::CommandLine& options = settings.options;

  vemo::Clock& clock = vemo::SystemClock::instance();
  vemo::ConfigStore config(options.config_filename);
  vemo::PageLink page(options.config_gui, clock);

  // Started by the first sound-card channel or device list the page asks for.
  std::unique_ptr<vemo::AudioSystem> audio = vemo::make_audio_system_on_demand(config);

  vemo::EventLoop loop(options.threads);
  vemo::AppContext ctx{config, page, clock, loop, settings.endpoints, options.enable_rx};
  ctx.tls = vemo::make_client_tls_context();
  vemo::UDPSocketManager udp(loop, clock);
  // HID (radio keying) is initialised only with the receive switch.
  std::unique_ptr<vemo::Hid> hid;
  if (options.enable_rx) {
    try {
      hid = vemo::make_hidapi_hid();
    } catch (const std::exception& e) {
      LOG_WARNING("GPIO keying is not available: {}", e.what());
    }
  }
  vemo::ChannelRegistry registry(ctx, vemo::SourceServices{config, &udp, audio.get(), &page});
  if (options.enable_rx) registry.set_receive_services({audio.get(), hid.get()});
  vemo::Shutdown shutdown(registry, &udp, &loop);
  g_shutdown = &shutdown;

  vemo::RecentLog recent_log;
  try {
    vemo::log::SetupOptions logging;
    logging.page = &page;
    vemo::load_config(config, logging, [&] { registry.refresh_channels(); }, &recent_log);
  } catch (const vemo::ConfigError& e) {
    std::cerr << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Start-up failed: " << e.what() << '\n';
    return 1;
  }

  vemo::gui::RunOptions run;
  run.headless = options.headless;
  run.config_gui = options.config_gui;
  run.web_dir = settings.web_dir;
  run.config_file = options.config_filename;
  read_gui_address(config, run);

  vemo::StartupFacts facts;
  facts.environment = options.environment;
  facts.endpoints = settings.endpoints;
  facts.gui = options.config_gui;
  facts.gui_interface = run.gui_interface;
  facts.gui_port = run.gui_port;
  facts.configured_channels = configured_channel_count(config);
  facts.api_key = config.api_key().has_value();
  facts.env_file = vemo::resource_path("web/.env").string();
  vemo::log_startup_summary(facts);

  vemo::gui::Operations operations;
  vemo::PageOperationDeps deps{ctx, registry, audio.get(), &shutdown};
  deps.recent_log = &recent_log;
  deps.environment = options.environment;
  vemo::register_page_operations(operations, deps);
  if (run.config_gui) {
    run.session_token = vemo::gui::make_session_token();
    // To the terminal only: the secret goes into no log file.
    std::cout << "Open the GUI at "
              << vemo::gui::page_url(run.gui_interface, run.gui_port, run.session_token)
              << std::endl;
  }
  return vemo::gui::run_mode(run, page, operations);
}
