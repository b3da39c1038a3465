#include "base/env_file.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#ifdef _WIN32
#include <stdlib.h>
#endif

namespace vemo {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// A quoted value loses its quotes; an unquoted one loses a trailing comment
// (a '#' after white space).
std::string_view value_of(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) return trim(v.substr(0, i));
  }
  return v;
}

bool set_variable(const std::string& key, const std::string& value) {
#ifdef _WIN32
  return _putenv_s(key.c_str(), value.c_str()) == 0;
#else
  return ::setenv(key.c_str(), value.c_str(), /*overwrite=*/1) == 0;
#endif
}

}  // namespace

EnvEntries parse_env_text(std::string_view text) {
  EnvEntries entries;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = value_of(trim(line.substr(eq + 1)));
    entries.emplace_back(std::string(key), std::string(value));
  }
  return entries;
}

std::optional<int> load_env_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Within the file the last assignment of a key wins; the process
  // environment as it was before the file wins over all of them.
  EnvEntries entries = parse_env_text(ss.str());
  std::map<std::string, std::string> latest;
  for (const auto& [key, value] : entries) {
    if (std::getenv(key.c_str()) == nullptr) latest[key] = value;
  }
  int count = 0;
  for (const auto& [key, value] : latest) {
    if (set_variable(key, value)) ++count;
  }
  return count;
}

}  // namespace vemo
