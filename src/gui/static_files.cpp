/*
 * Maps a request target onto a regular file below a web root and picks a content type from the
 * file's extension. resolve_target first checks the target as text, segment by segment after
 * percent-decoding. It then resolves the path on disk with canonical paths, so links are followed,
 * and checks the result again against the canonical root and for hidden parts. Malformed targets
 * give kBadRequest, and anything that cannot or must not be served gives kNotFound.
 */
#include "gui/static_files.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

namespace vemo::gui {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one path segment. Fails on malformed escapes and on anything that
// could change the path's structure once decoded.
std::optional<std::string> decode_segment(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // An escape needs two more characters, so "a%4" and a trailing '%' fail.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, so "%2F", "%5C" and "%00" are refused like their literal forms.
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.native();
  auto s = p.native();
  if (!r.empty() && r.back() != '/') r.push_back('/');
  // Requires a strictly longer path, so the root itself is not inside, and the added slash keeps
  // "/webx/a" from matching root "/web".
  return s.size() > r.size() && s.compare(0, r.size(), r) == 0;
}

// True when a component of `p` below `root` is hidden: a link inside the
// folder may lead into a dot-folder or onto a dotfile.
bool hidden_below(const std::filesystem::path& root, const std::filesystem::path& p) {
  for (const auto& part : p.lexically_relative(root)) {
    if (part.native().starts_with('.')) return true;
  }
  return false;
}

}  // namespace

ResolvedFile resolve_target(const std::filesystem::path& root, std::string_view target) {
  namespace fs = std::filesystem;
  auto cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  if (target.empty() || target.front() != '/') return {{}, TargetError::kBadRequest};
  if (target.find('\\') != std::string_view::npos) return {{}, TargetError::kBadRequest};

  std::vector<std::string> segments;
  std::size_t pos = 1;
  // Runs while pos <= size so the segment after the last slash is read: "/a/b" gives a and b, and
  // "/a/" gives a, then stops at the empty tail.
  while (pos <= target.size()) {
    auto next = target.find('/', pos);
    if (next == std::string_view::npos) next = target.size();
    auto raw = target.substr(pos, next - pos);
    pos = next + 1;
    if (raw.empty()) {
      // Only a trailing slash ("/", "/dir/") may leave a segment empty.
      if (next == target.size()) break;
      return {{}, TargetError::kBadRequest};
    }
    auto seg = decode_segment(raw);
    if (!seg) return {{}, TargetError::kBadRequest};
    // "%2e%2e" decodes to ".." and is refused here too.
    if (*seg == "." || *seg == "..") return {{}, TargetError::kBadRequest};
    // Dotfiles, the environment file among them, are never served.
    if (seg->front() == '.') return {{}, TargetError::kNotFound};
    segments.push_back(std::move(*seg));
  }

  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return {{}, TargetError::kNotFound};
  fs::path p = base;
  for (const auto& s : segments) p /= s;
  fs::path real = fs::canonical(p, ec);
  if (ec) return {{}, TargetError::kNotFound};
  // A folder serves its index.html, which is resolved again so a linked index is followed and
  // checked below.
  if (fs::is_directory(real, ec)) real = fs::canonical(real / "index.html", ec);
  // Checked after canonical resolution, so a link that leads out of the root is refused.
  if (ec || !inside(base, real) || !fs::is_regular_file(real, ec)) {
    return {{}, TargetError::kNotFound};
  }
  if (hidden_below(base, real)) return {{}, TargetError::kNotFound};
  return {real, std::nullopt};
}

std::string_view mime_type(std::string_view path) {
  auto dot = path.rfind('.');
  // The extension after the last dot is lowercased, so "Index.HTML" gives text/html; no dot or an
  // unknown extension gives application/octet-stream.
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wav", "audio/wav"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace vemo::gui
