// The root logger. Records come from every thread; each sink writes whole
// records. Before setup() only WARNING and above reach standard error; setup()
// replaces that with the log file, standard output and the page.
//
// Levels: NOTSET < TRACE < DEBUG < INFO < WARNING < ERROR < CRITICAL. NOTSET
// lets everything through; "TRACE" in the configuration selects a level just
// below DEBUG (spdlog's trace).
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "base/clock.h"
#include "base/json.h"

namespace vemo {
class PageLink;
}

namespace vemo::log {

// The process-wide root logger; never null.
spdlog::logger* root();

// Maps the configuration's log_level text to a level; absent or unknown is INFO.
spdlog::level::level_enum level_from_config(const Json& value);
// The name a record shows for a level ("WARNING", not "warn").
std::string_view level_name(spdlog::level::level_enum level);

// The record format: "2024-04-05 21:34:38,123 - INFO - message - 42".
std::unique_ptr<spdlog::formatter> make_formatter();

struct SetupOptions {
  std::filesystem::path log_dir = "logfiles";
  spdlog::level::level_enum level = spdlog::level::info;
  const Clock* clock = nullptr;  // rotation and file name; system clock when null
  PageLink* page = nullptr;      // page sink target; none when null
  bool console = true;           // standard-output sink
  // Days of the program's own log files to keep (log_retention.h); 0 keeps all.
  int retention_days = 0;
};

// The configuration's log_retention_days: a whole number of days, 0 (keep
// everything) when absent, negative or not a whole number.
int retention_days_from_config(const Json& value);

// Creates the log directory, the file app<start>.log in it and the three sinks,
// and puts them in place of whatever the root logger had. With retention_days,
// expired log files are removed now and after every midnight rotation.
// Returns the file.
std::filesystem::path setup(const SetupOptions& options);

// Back to the start-up state: WARNING and above to standard error.
void reset_to_startup();

// The document as one line of JSON with the api_key value masked.
std::string masked(const Json& config);
// The text of a failure for records logged "with the stack trace".
std::string describe(const std::exception& e);
std::string describe_current_exception();

}  // namespace vemo::log

// The arguments are evaluated only when the record is logged at all, so a
// costly argument (a JSON dump) costs nothing at a quieter level.
#define VEMO_LOG_AT(level, ...)                                   \
  do {                                                            \
    auto* vemo_log_root_ = ::vemo::log::root();                   \
    if (vemo_log_root_->should_log(level)) {                      \
      SPDLOG_LOGGER_CALL(vemo_log_root_, level, __VA_ARGS__);     \
    }                                                             \
  } while (false)

#define LOG_TRACE(...) VEMO_LOG_AT(spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) VEMO_LOG_AT(spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) VEMO_LOG_AT(spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(...) VEMO_LOG_AT(spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) VEMO_LOG_AT(spdlog::level::err, __VA_ARGS__)
#define LOG_CRITICAL(...) VEMO_LOG_AT(spdlog::level::critical, __VA_ARGS__)
// An ERROR record followed by the failure's description (the "stack trace").
// Use inside a catch block.
#define LOG_EXCEPTION(...)                                                    \
  VEMO_LOG_AT(spdlog::level::err, "{}\n{}", fmt::format(__VA_ARGS__),         \
              ::vemo::log::describe_current_exception())
