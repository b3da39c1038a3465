// Maps a request target onto a file of the served folder, refusing anything
// that is not plainly a visible file inside it: dotfiles (.env among them),
// "..", percent-encoded separators and dots, backslashes, and symbolic links
// that lead outside. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vemo::gui {

enum class TargetError { kBadRequest, kNotFound };

struct ResolvedFile {
  std::filesystem::path path;  // canonical, inside the folder
  std::optional<TargetError> error;
};

// Resolves `target` (the request target, query and fragment allowed) against
// `root`. "/" and directories resolve to their index.html.
ResolvedFile resolve_target(const std::filesystem::path& root, std::string_view target);

// The Content-Type for a file name by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace vemo::gui
