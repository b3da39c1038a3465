// The tray on Linux: an Ayatana application indicator in the GTK main loop.
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/logging.h"
#include "gui/tray.h"

namespace vemo::gui {
namespace {

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(const ICOImage& image, TrayOptions options) : options_(std::move(options)) {
    // The indicator takes an image file: the icon bytes go unchanged into a
    // private temporary folder that lives as long as the tray.
    char pattern[] = "/tmp/vemostream-tray-XXXXXX";
    if (char* dir = mkdtemp(pattern)) {
      dir_ = dir;
      icon_file_ = dir_ / (options_.name + ".png");
      image.write_to(icon_file_);
    }
  }

  ~IndicatorTray() override {
    if (setup_thread_.joinable()) setup_thread_.join();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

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

    setup_ = std::move(setup);
    g_idle_add(&IndicatorTray::on_loop_started, this);
    if (!stop_requested_.load()) gtk_main();
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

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
  static gboolean on_loop_started(gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    tray->setup_thread_ = std::jthread([tray] { tray->setup_(*tray); });
    return G_SOURCE_REMOVE;
  }

  static void on_activate(GtkMenuItem*, gpointer self) {
    auto* tray = static_cast<IndicatorTray*>(self);
    try {
      if (tray->options_.open_action) tray->options_.open_action();
    } catch (...) {
      LOG_EXCEPTION("Opening the GUI failed");
    }
  }

  TrayOptions options_;
  std::filesystem::path dir_;
  std::filesystem::path icon_file_;
  AppIndicator* indicator_ = nullptr;
  std::function<void(Tray&)> setup_;
  std::atomic<bool> stop_requested_{false};
  std::jthread setup_thread_;
};

}  // namespace

std::unique_ptr<Tray> make_tray(const ICOImage& image, TrayOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<IndicatorTray>(image, std::move(options));
}

}  // namespace vemo::gui
