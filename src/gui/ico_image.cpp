/*
 * Holds an icon file's bytes in memory and writes them back, unchanged, to a stream or a file. It
 * also picks the icon file for a platform name.
 */
#include "gui/ico_image.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vemo::gui {

ICOImage::ICOImage(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read icon file " + file.string());
  // Reads to the end; only bad() marks a real read error, since reaching end-of-file sets eof and
  // fail as a normal end.
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) throw std::runtime_error("cannot read icon file " + file.string());
}

void ICOImage::write_to(std::ostream& out) const {
  out.write(reinterpret_cast<const char*>(bytes_.data()),
            static_cast<std::streamsize>(bytes_.size()));
}

void ICOImage::write_to(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  write_to(out);
  out.flush();
  // Checked after the flush so a failed open, write or flush all end up here.
  if (!out) throw std::runtime_error("cannot write icon file " + file.string());
}

std::filesystem::path icon_file_for(std::string_view platform,
                                    const std::filesystem::path& web_dir) {
  // Prefix matches, so "win32" and "linux" (as returned by this_platform) both match, while
  // "darwin" and "unknown" throw.
  if (platform.starts_with("win")) return web_dir / "favicon.ico";
  if (platform.starts_with("linux")) return web_dir / "favicon.png";
  throw std::runtime_error("NO ICON FOUND FOR THIS OS");
}

std::string_view this_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

}  // namespace vemo::gui
