#include "gui/run_mode.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "app/app_context.h"
#include "app/interrupt_watcher.h"
#include "app/logging.h"
#include "gui/browser_launch.h"
#include "gui/gui_server.h"
#include "gui/ico_image.h"
#include "gui/operations.h"
#include "gui/tray.h"

namespace vemo::gui {
namespace {

#ifndef _WIN32
// Ctrl-C for a process whose other threads already run with the signals
// unblocked: whichever thread takes the signal, the handler only writes its
// number into a pipe, and a thread of ours acts on it outside the handler.
int interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = write(interrupt_pipe[1], &b, 1);
  errno = saved;
}

class InterruptPipe {
 public:
  InterruptPipe() {
    if (pipe2(interrupt_pipe, O_CLOEXEC) != 0) return;
    thread_ = std::jthread([] {
      unsigned char b = 0;
      while (read(interrupt_pipe[0], &b, 1) == 1 && b != 0) on_console_interrupt();
    });
    struct sigaction sa {};
    sa.sa_handler = on_interrupt_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  ~InterruptPipe() {
    if (!thread_.joinable()) return;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    unsigned char stop = 0;
    [[maybe_unused]] auto n = write(interrupt_pipe[1], &stop, 1);
    thread_.join();
    close(interrupt_pipe[0]);
    close(interrupt_pipe[1]);
  }

 private:
  std::jthread thread_;
};
#endif

// setup(icon): shows the icon, then serves the GUI on this thread until the
// server is stopped. Without the GUI it returns at once.
void setup(Tray* tray, const RunOptions& options, GuiServer* server) {
  if (tray) tray->show();
  if (options.config_gui && server) {
    LOG_DEBUG("Starting GUI server on {}:{}", options.gui_interface, options.gui_port);
    server->run();
  }
}

[[noreturn]] void idle_forever() {
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int run_headless(const RunOptions& options, PageLink& page, Operations& operations) {
#ifdef _WIN32
  std::unique_ptr<InterruptWatcher> watcher;
  if (options.watch_interrupts) {
    watcher = std::make_unique<InterruptWatcher>([](int) { on_console_interrupt(); });
  }
#else
  std::unique_ptr<InterruptPipe> watcher;
  if (options.watch_interrupts) watcher = std::make_unique<InterruptPipe>();
#endif
  if (options.config_gui) {
    GuiServer server({options.gui_interface, static_cast<unsigned short>(options.gui_port),
                      options.web_dir},
                     operations, page);
    try {
      setup(nullptr, options, &server);
    } catch (const std::exception& e) {
      LOG_ERROR("GUI server failed on {}:{}: {}", options.gui_interface, options.gui_port,
                e.what());
    }
  }
  idle_forever();
}

}  // namespace

void on_console_interrupt() {
  LOG_INFO("Shutting down...");
  exit_now(0);
}

int run_mode(const RunOptions& options, AppContext& ctx, ChannelRegistry&,
             Operations& operations) {
  if (options.headless) return run_headless(options, ctx.page, operations);

  std::unique_ptr<ICOImage> image;
  try {
    image = std::make_unique<ICOImage>(icon_file_for(this_platform(), options.web_dir));
  } catch (const std::exception& e) {
    LOG_CRITICAL("{}", e.what());
    return 1;
  }
  TrayOptions tray_options;
  tray_options.open_action = [port = options.gui_port] {
    open_action(port, system_browser_platform());
  };
  auto tray = make_tray(*image, std::move(tray_options));
  if (!tray) {
    LOG_WARNING("No system tray available here; running headless");
    return run_headless(options, ctx.page, operations);
  }

  std::unique_ptr<GuiServer> server;
  if (options.config_gui) {
    server = std::make_unique<GuiServer>(
        GuiServerOptions{options.gui_interface, static_cast<unsigned short>(options.gui_port),
                         options.web_dir},
        operations, ctx.page);
  }
  operations.set_stop_tray([t = tray.get()] { t->stop(); });
  tray->run([&](Tray& t) {
    try {
      setup(&t, options, server.get());
    } catch (const std::exception& e) {
      LOG_ERROR("GUI server failed on {}:{}: {}", options.gui_interface, options.gui_port,
                e.what());
    }
  });
  // The loop only ends through close_program, which ends the process right
  // after; stop the server so the setup thread can be joined all the same.
  operations.set_stop_tray(nullptr);
  if (server) server->stop();
  tray.reset();
  return 0;
}

}  // namespace vemo::gui
