// The program's entry: start-up in its fixed order, then the run mode.
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "app/app_context.h"
#include "app/channel_registry.h"
#include "app/clock.h"
#include "app/config_store.h"
#include "app/interrupt_watcher.h"
#include "app/logging.h"
#include "app/page_link.h"
#include "app/startup.h"
#include "audio/startup_probe.h"
#include "gui/operations.h"
#include "gui/run_mode.h"
#include "sources/udp_socket_manager.h"

namespace {

// The GUI address from the configuration; the run mode's defaults where a
// value is missing or of the wrong type.
void read_gui_address(const vemo::ConfigStore& config, vemo::gui::RunOptions& run) {
  vemo::Json iface = config.get("gui_interface");
  if (iface.is_string()) run.gui_interface = iface.get<std::string>();
  vemo::Json port = config.get("gui_port");
  if (port.is_number_integer()) {
    run.gui_port = port.get<int>();
  } else if (port.is_string()) {
    try {
      run.gui_port = std::stoi(port.get<std::string>());
    } catch (const std::exception&) {
      LOG_WARNING("gui_port {} is not a number; using {}", port.dump(), run.gui_port);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any other thread exists: every later thread leaves Ctrl-C
  // and SIGTERM to the watcher, which logs "Shutting down..." and ends the
  // process at once with status 0 (channels are not cleaned up on this path).
  vemo::InterruptWatcher interrupts([](int) { vemo::gui::on_console_interrupt(); });

  auto prepared = vemo::prepare_startup(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&prepared)) return *status;
  const vemo::StartupSettings& settings = std::get<vemo::StartupSettings>(prepared);
  const vemo::CommandLine& options = settings.options;

  vemo::Clock& clock = vemo::SystemClock::instance();
  vemo::ConfigStore config(options.config_filename);
  vemo::PageLink page(options.config_gui, clock);

  // Before the configuration is read: its log lines are not recorded, only a
  // failure reaches standard error.
  std::unique_ptr<vemo::AudioSystem> audio = vemo::make_audio_system_and_probe(config);

  vemo::AppContext ctx{config, page, clock, settings.endpoints, options.enable_rx};
  ctx.audio = audio.get();
  vemo::UDPSocketManager& udp = vemo::UDPSocketManager::instance();
  ctx.udp = &udp;
  vemo::ChannelRegistry registry(ctx);
  ctx.registry = &registry;
  udp.set_registry_check([&registry](const std::string& id) { return registry.contains(id); });

  try {
    vemo::log::SetupOptions logging;
    logging.page = &page;
    vemo::load_config(config, logging, [&] { registry.refresh_channels(); });
  } catch (const vemo::ConfigError& e) {
    std::cerr << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "Start-up failed: " << e.what() << '\n';
    return 1;
  }

  vemo::gui::ExitHooks hooks;
  hooks.shutdown_udp = [&udp] { udp.shutdown(); };
  vemo::gui::Operations operations(ctx, registry, std::move(hooks));

  vemo::gui::RunOptions run;
  run.headless = options.headless;
  run.config_gui = options.config_gui;
  run.web_dir = settings.web_dir;
  read_gui_address(config, run);
  return vemo::gui::run_mode(run, ctx, operations);
}
