// Reader of KEY=VALUE environment files (the endpoint settings in web/.env).
// Called once on the main thread during start-up, before other threads exist:
// it changes the process environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemo {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The assignments of an environment file's text, in file order. Blank lines and
// lines starting with '#' are skipped, as are lines without '=' or with an
// empty key. An optional leading "export " is accepted; spaces around the key
// and the value are trimmed, and one pair of matching surrounding quotes
// (single or double) is stripped from the value; an unquoted value loses a
// trailing " # comment".
EnvEntries parse_env_text(std::string_view text);

// Puts the file's assignments into the process environment; a variable that
// is already set keeps its value, and within the file the last assignment of
// a key wins. Returns the number of variables set, or
// nothing when the file cannot be read.
std::optional<int> load_env_file(const std::filesystem::path& file);

}  // namespace vemo
