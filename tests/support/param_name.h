// Readable names for the cases of parameterised tests: the letters and digits
// of a description, everything else as "_" ("MME first" -> "MME_first",
// "" -> "empty"), as the test runner requires.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::test {

inline std::string param_name(std::string_view text) {
  if (text.empty()) return "empty";
  std::string out;
  for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

inline std::string param_name(const std::vector<std::string>& words) {
  if (words.empty()) return "no_arguments";
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  return param_name(joined);
}

}  // namespace vemo::test
