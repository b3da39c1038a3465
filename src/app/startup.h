// The program's start-up before the run mode, on the main thread: environment
// file, command line and endpoints (prepare_startup), then the configuration,
// logging and channels (load_config).
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <variant>

#include "base/app_context.h"
#include "app/command_line.h"
#include "base/logging.h"

namespace vemo {

class ConfigStore;
class RecentLog;

struct StartupSettings {
  CommandLine options;
  Endpoints endpoints;
  std::filesystem::path web_dir;  // served by the GUI; holds the environment file
};

// Reads <resource dir>/web/.env into the environment, parses the command line
// and selects the endpoints of its environment. Returns the settings, or the
// exit status when the program must end here (help shown, bad option, bad
// endpoint setting); the reason has then been written to `out` or `err`.
std::variant<StartupSettings, int> prepare_startup(int argc, const char* const* argv,
                                                   std::ostream& out, std::ostream& err);

// Reads the configuration file into `config` and logs it (masked), sets up
// logging with the configured log_level and the given sinks' options, logs the
// configuration again (masked), then calls `refresh_channels` if an api_key is
// set, or logs "No API key found". Throws ConfigError when the file is missing
// or malformed, and std::exception when logging cannot be set up. With
// `recent`, the records from logging's set-up on are kept there for the page.
void load_config(ConfigStore& config, log::SetupOptions logging,
                 const std::function<void()>& refresh_channels, RecentLog* recent = nullptr);

}  // namespace vemo
