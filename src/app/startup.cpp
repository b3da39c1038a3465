/*
 * Runs the two start-up stages on the main thread. prepare_startup turns the environment file and
 * command line into settings or an exit status. load_config then loads the configuration and sets
 * up logging from it before channels start.
 */
#include "app/startup.h"

#include <ostream>

#include "base/config_store.h"
#include "app/endpoints.h"
#include "app/recent_log.h"
#include "base/env_file.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vemo {

std::variant<StartupSettings, int> prepare_startup(int argc, const char* const* argv,
                                                   std::ostream& out, std::ostream& err) {
#ifdef _WIN32
  // The codec libraries are placed beside the program.
  SetDllDirectoryW(resource_dir().c_str());
#endif
  // Loaded before the command line is parsed, so select_endpoints already sees its variables.
  load_env_file(resource_path("web/.env"));

  StartupSettings settings;
  settings.web_dir = resource_path("web");

  CommandLineResult cl = parse_command_line(argc, argv, out, err);
  if (!cl.options) return cl.exit_status;
  settings.options = *cl.options;

  try {
    // An invalid port setting ends start-up with status 1 after its message goes to err.
    settings.endpoints = select_endpoints(settings.options.environment);
  } catch (const StartupError& e) {
    err << e.what() << '\n';
    return 1;
  }
  return settings;
}

void load_config(ConfigStore& config, log::SetupOptions logging,
                 const std::function<void()>& refresh_channels, RecentLog* recent) {
  config.load();
  // Logging is not set up yet: at INFO this record is dropped.
  LOG_INFO("Loaded configuration from {}: {}", config.file().string(),
           log::masked(config.snapshot()));

  // Level and retention come from the file just loaded, which is why logging is set up only after
  // config.load().
  logging.level = log::level_from_config(config.get("log_level"));
  logging.retention_days = log::retention_days_from_config(config.get("log_retention_days"));
  log::setup(logging);
  if (recent) recent->attach();
  LOG_INFO("Configuration: {}", log::masked(config.snapshot()));

  if (config.api_key()) {
    refresh_channels();
  } else {
    LOG_WARNING("No API key found");
  }
}

}  // namespace vemo
