// The tray on Linux: an Ayatana application indicator in the GTK main loop.
// Built as a module of its own (libvemo_tray.so) that the program loads only
// in tray mode, so a headless run never loads GTK.
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "gui/tray_module.h"

namespace vemo::gui {
namespace {

// Built only by vemo_tray_create after GTK has initialised. run() must be called on the thread
// that is to own the GTK main loop. The destructor joins the setup thread, so destroying the tray
// waits for the setup callback to return.
class IndicatorTray final : public Tray {
 public:
  IndicatorTray(std::filesystem::path icon_file, TrayOptions options,
                std::function<void(const char*)> on_error)
      : options_(std::move(options)), icon_file_(std::move(icon_file)), on_error_(std::move(on_error)) {}

  ~IndicatorTray() override {
    if (setup_thread_.joinable()) setup_thread_.join();
  }

  // Builds the indicator and its one-item menu, then queues on_loop_started as an idle callback,
  // so setup starts only once gtk_main is dispatching.
  void run(std::function<void(Tray&)> setup) override {
    indicator_ = app_indicator_new(options_.name.c_str(), icon_file_.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, options_.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label(options_.menu_item.c_str());
    g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // The default item: a middle click on the icon activates it.
    app_indicator_set_secondary_activate_target(indicator_, item);

    // Stored before the idle callback is queued, so on_loop_started always finds it.
    setup_ = std::move(setup);
    g_idle_add(&IndicatorTray::on_loop_started, this);
    // If stop() came first, the loop is skipped and the indicator is released at once.
    if (!stop_requested_.load()) gtk_main();
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  // Called from the setup thread, so the status change is posted onto the GTK loop rather than
  // made here.
  void show() override {
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* tray = static_cast<IndicatorTray*>(self);
          if (tray->indicator_) {
            app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Sets the flag before queuing the quit, so a run() not yet in gtk_main skips it. The
  // gtk_main_level check keeps gtk_main_quit from running when no loop is active.
  void stop() override {
    stop_requested_.store(true);
    g_idle_add(
        [](gpointer) -> gboolean {
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

 private:
  // Runs once on the GTK thread (G_SOURCE_REMOVE) and hands setup a thread of its own, which gets
  // this tray.
  static gboolean on_loop_started(gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->setup_thread_ = std::jthread([tray] { tray->setup_(*tray); });
    return G_SOURCE_REMOVE;
  }

  // Catches everything so no exception leaves a GTK signal handler; failures go to on_error_
  // instead.
  static void on_activate(GtkMenuItem*, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    try {
      if (tray->options_.open_action) tray->options_.open_action();
    } catch (const std::exception& e) {
      if (tray->on_error_) tray->on_error_(e.what());
    } catch (...) {
      if (tray->on_error_) tray->on_error_("unknown failure");
    }
  }

  TrayOptions options_;
  std::filesystem::path icon_file_;
  std::function<void(const char*)> on_error_;
  AppIndicator* indicator_ = nullptr;
  std::function<void(Tray&)> setup_;
  std::atomic<bool> stop_requested_{false};
  std::jthread setup_thread_;
};

}  // namespace

}  // namespace vemo::gui

extern "C" vemo::gui::Tray* vemo_tray_create(const vemo::gui::TrayModuleArgs* args) {
  // Null when GTK cannot start, for instance without a display; the caller owns the returned tray.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new vemo::gui::IndicatorTray(args->icon_file, args->options, args->on_error);
}
