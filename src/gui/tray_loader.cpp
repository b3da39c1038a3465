// Tray mode on Linux: loads the tray module from beside the program at run
// time. The icon bytes go unchanged into a private temporary folder that
// lives as long as the tray.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/logging.h"
#include "gui/tray_module.h"

namespace vemo::gui {
namespace {

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path(".") : exe.parent_path();
}

// Owns the module's tray, the icon's folder and the module itself, and lets
// them go in that order.
class LoadedTray final : public Tray {
 public:
  LoadedTray(Tray* tray, std::filesystem::path dir, void* module)
      : tray_(tray), dir_(std::move(dir)), module_(module) {}
  ~LoadedTray() override {
    tray_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // The module stays loaded: GTK cannot be unloaded safely.
    (void)module_;
  }
  void run(std::function<void(Tray&)> setup) override {
    tray_->run([this, setup = std::move(setup)](Tray&) { setup(*this); });
  }
  void show() override { tray_->show(); }
  void stop() override { tray_->stop(); }

 private:
  std::unique_ptr<Tray> tray_;
  std::filesystem::path dir_;
  void* module_;
};

}  // namespace

std::unique_ptr<Tray> make_tray(const ICOImage& image, TrayOptions options) {
  const auto module_file = program_dir() / kTrayModuleFile;
  void* module = dlopen(module_file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    LOG_WARNING("Tray support not available: {}", dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<TrayModuleEntry>(dlsym(module, kTrayModuleEntry));
  if (!entry) {
    LOG_WARNING("Tray module {} has no entry {}", module_file.string(), kTrayModuleEntry);
    return nullptr;
  }
  char pattern[] = "/tmp/vemostream-tray-XXXXXX";
  char* dir = mkdtemp(pattern);
  if (!dir) {
    LOG_WARNING("No folder for the tray icon: {}", std::strerror(errno));
    return nullptr;
  }
  TrayModuleArgs args;
  args.icon_file = std::filesystem::path(dir) / (options.name + ".png");
  image.write_to(args.icon_file);
  args.options = std::move(options);
  args.on_error = [](const char* error) { LOG_ERROR("Opening the GUI failed: {}", error); };
  Tray* tray = entry(&args);
  if (!tray) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return nullptr;
  }
  return std::make_unique<LoadedTray>(tray, dir, module);
}

}  // namespace vemo::gui
