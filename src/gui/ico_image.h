// The tray image: the bytes of an icon file, read whole when made and always
// written out unchanged. Immutable after construction; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <vector>

namespace vemo::gui {

class ICOImage {
 public:
  // Throws std::runtime_error when the file cannot be read.
  explicit ICOImage(const std::filesystem::path& file);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  void write_to(std::ostream& out) const;
  void write_to(const std::filesystem::path& file) const;

 private:
  std::vector<std::uint8_t> bytes_;
};

// The icon file for a platform name ("win32", "linux", ...) inside the web
// folder: favicon.ico on Windows, favicon.png on Linux. Throws
// std::runtime_error("NO ICON FOUND FOR THIS OS") for any other system.
std::filesystem::path icon_file_for(std::string_view platform, const std::filesystem::path& web_dir);
// The platform name of this build.
std::string_view this_platform();

}  // namespace vemo::gui
