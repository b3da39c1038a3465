// A request target for the page's static files, resolved against a small
// served folder that holds the things it must refuse: a dotfile, a
// dot-folder, a link to the dot-folder and a link that leads outside.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "gui/static_files.h"

namespace {

namespace fs = std::filesystem;

fs::path g_root;

void write(const fs::path& file) { std::ofstream(file) << "x"; }

void make_served_folder() {
  char pattern[] = "/tmp/vemo-fuzz-web-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  g_root = pattern;
  write(g_root / "index.html");
  write(g_root / ".env");
  fs::create_directory(g_root / "img");
  write(g_root / "img" / "a.png");
  fs::create_directory(g_root / ".secret");
  write(g_root / ".secret" / "key");
  fs::create_directory_symlink(g_root / ".secret", g_root / "open");
  fs::create_directory_symlink("/etc", g_root / "etc");
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool made = (make_served_folder(), true);
  (void)made;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto resolved = vemo::gui::resolve_target(g_root, target);
  if (!resolved.error) {
    // Whatever resolves lies inside the folder and is no dotfile.
    const std::string path = resolved.path.string();
    if (path.rfind(fs::canonical(g_root).string() + "/", 0) != 0) __builtin_trap();
    if (path.find("/.") != std::string::npos) __builtin_trap();
    (void)vemo::gui::mime_type(path);
  }
  return 0;
}
