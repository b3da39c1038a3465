#include "gui/run_mode.h"

#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/page_link.h"
#include "base/logging.h"
#include "gui/browser_launch.h"
#include "gui/gui_server.h"
#include "gui/ico_image.h"
#include "gui/operations.h"
#include "gui/tray.h"

namespace vemo::gui {
namespace {

GuiServerOptions server_options(const RunOptions& options) {
  return {options.gui_interface, static_cast<unsigned short>(options.gui_port), options.web_dir,
          options.session_token};
}

// Serves the GUI on this thread until the server is stopped; a failure (an
// address that cannot be bound) is logged.
void serve(GuiServer& server, const RunOptions& options) {
  LOG_DEBUG("Starting GUI server on {}:{}", options.gui_interface, options.gui_port);
  try {
    server.run();
  } catch (const boost::system::system_error& e) {
    // The code's text only: the exception's own text carries library
    // source paths that mean nothing to the user.
    if (e.code() == boost::asio::error::address_in_use) {
      LOG_ERROR("GUI port {} on {} is in use; set gui_port in {}", options.gui_port,
                options.gui_interface, options.config_file);
    } else {
      LOG_ERROR("GUI server failed on {}:{}: {}", options.gui_interface, options.gui_port,
                e.code().message());
    }
  } catch (const std::exception& e) {
    LOG_ERROR("GUI server failed on {}:{}: {}", options.gui_interface, options.gui_port,
              e.what());
  }
}

// setup(icon): shows the icon, then serves the GUI on this thread until the
// server is stopped. Without the GUI it returns at once.
void setup(Tray& tray, const RunOptions& options, GuiServer* server) {
  tray.show();
  if (server) serve(*server, options);
}

[[noreturn]] void idle_forever() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

[[noreturn]] void run_headless(const RunOptions& options, PageLink& page,
                               Operations& operations) {
  if (options.config_gui) {
    GuiServer server(server_options(options), operations, page);
    serve(server, options);
  }
  idle_forever();
}

}  // namespace

int run_mode(const RunOptions& options, PageLink& page, Operations& operations) {
  if (options.headless) run_headless(options, page, operations);

  std::unique_ptr<ICOImage> image;
  try {
    image = std::make_unique<ICOImage>(icon_file_for(this_platform(), options.web_dir));
  } catch (const std::exception& e) {
    LOG_CRITICAL("{}", e.what());
    return 1;
  }
  TrayOptions tray_options;
  tray_options.open_action = [url = gui_url(options.gui_port, options.session_token)] {
    open_action(url, system_browser_platform());
  };
  auto tray = make_tray(*image, std::move(tray_options));
  if (!tray) {
    LOG_WARNING("No system tray available here; running headless");
    run_headless(options, page, operations);
  }

  std::unique_ptr<GuiServer> server;
  if (options.config_gui) {
    server = std::make_unique<GuiServer>(server_options(options), operations, page);
  }
  operations.set_stop_tray([t = tray.get()] { t->stop(); });
  tray->run([&](Tray& t) { setup(t, options, server.get()); });
  // The loop only ends through close_program, which ends the process right
  // after; stop the server so the setup thread can be joined all the same.
  operations.set_stop_tray(nullptr);
  if (server) server->stop();
  tray.reset();
  return 0;
}

}  // namespace vemo::gui
