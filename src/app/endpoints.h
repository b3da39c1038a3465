// Service endpoints of the chosen environment and the program's resource
// directory. Used on the main thread during start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/app_context.h"

namespace vemo {

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Value of an environment variable, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// Reads API_URL_<env>, AUDIO_SERVER_URL_<env> and AUDIO_SERVER_PORT_<env>
// (default "443"). Throws StartupError naming the variable when the port is
// not a decimal integer from 1 to 65535.
Endpoints select_endpoints(const std::string& environment, const EnvLookup& lookup = process_env);

// Parses a port number; nothing unless it is decimal digits in 1..65535.
std::optional<int> parse_port(const std::string& text);

// The directory that holds the program's resources (the web folder): the
// directory of the executable, whatever the working directory.
const std::filesystem::path& resource_dir();
// resource_dir() / rel.
std::filesystem::path resource_path(const std::filesystem::path& rel);

}  // namespace vemo
