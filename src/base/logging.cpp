/*
 * Builds the process-wide spdlog root logger and its sinks. The logger writes only to a dist_sink
 * whose member sinks are swapped in place: at first standard error at WARNING, and after setup()
 * the midnight-rotated file, plus optionally standard output and the page. Every sink gets the
 * same pattern formatter, whose '*' flag prints this module's level names. The file also maps
 * configuration values to a level and to retention days, masks api_key in a configuration dump and
 * turns exceptions into text with a demangled type name.
 */
#include "base/logging.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>

#include <typeinfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log_retention.h"
#include "base/midnight_file_sink.h"
#include "base/page_link.h"

namespace vemo::log {
namespace {

// Fills the pattern's "%*" with level_name(), so records show "WARNING" instead of spdlog's own
// short names.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // The flag holds no state, so a fresh instance serves as a copy whenever the formatter is
  // cloned.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Sends each record to the page while a browser is connected; otherwise the
// record is dropped, never queued.
class GuiLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit GuiLogSink(PageLink& page) : page_(page) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A record logged while a record is being sent (by the transport itself)
    // would come back here; drop it instead of recursing.
    thread_local bool inside = false;
    // The connection test runs per record, so records logged while no browser is connected are
    // lost rather than sent later.
    if (inside || !page_.browser_connected()) return;
    inside = true;
    try {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string text(formatted.data(), formatted.size());
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      page_.log_output(text);
    } catch (...) {
      // The page may not offer log_output; the record is dropped silently.
    }
    // Reset after the try block, so a throwing transport does not leave later records of this
    // thread blocked.
    inside = false;
  }
  void flush_() override {}

 private:
  PageLink& page_;
};

// Callers keep the logger pointer that root() returns; reconfiguring swaps only dist's sinks, so
// that pointer stays valid across setup() and reset().
struct Root {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("root", dist);
  Root() { reset(); }
  void reset() {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_formatter());
    dist->set_sinks({err});
    logger->set_level(spdlog::level::warn);
    // Every record is flushed as soon as it is written, so nothing is lost in a buffer when the
    // process ends abruptly.
    logger->flush_on(spdlog::level::trace);
  }
};

Root& the_root() {
  // Built on first use, so logging works even before setup() has run.
  static Root root;
  return root;
}

}  // namespace

spdlog::logger* root() { return the_root().logger.get(); }

spdlog::level::level_enum level_from_config(const Json& value) {
  if (!value.is_string()) return spdlog::level::info;
  const auto& s = value.get_ref<const std::string&>();
  // Both names select spdlog's lowest level, letting every record through.
  if (s == "NOTSET" || s == "TRACE") return spdlog::level::trace;
  if (s == "DEBUG") return spdlog::level::debug;
  if (s == "INFO") return spdlog::level::info;
  if (s == "WARNING") return spdlog::level::warn;
  if (s == "ERROR") return spdlog::level::err;
  if (s == "CRITICAL") return spdlog::level::critical;
  // Non-string values and unknown names fall back to INFO, as does an absent value.
  return spdlog::level::info;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    // Covers spdlog's off and any other value outside the named levels.
    default: return "NOTSET";
  }
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelNameFlag>('*');
  // %e is the milliseconds and %# the source line, which SPDLOG_LOGGER_CALL in the logging macros
  // supplies.
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v - %#");
  return f;
}

int retention_days_from_config(const Json& value) {
  if (!value.is_number_integer()) return 0;
  auto days = value.get<long long>();
  if (days <= 0) return 0;
  // The value is capped so that it fits an int: 5000000 becomes 1000000.
  return days > 1'000'000 ? 1'000'000 : static_cast<int>(days);
}

std::filesystem::path setup(const SetupOptions& options) {
  const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
  std::filesystem::create_directories(options.log_dir);
  // The start second, rounded, names the file; the file is opened for appending, so a second start
  // within the same second continues the same file.
  auto start = static_cast<long long>(std::llround(clock.now()));
  auto file = options.log_dir / ("app" + std::to_string(start) + ".log");

  std::function<void()> expire;
  std::size_t expired_at_start = 0;
  if (options.retention_days > 0) {
    // The step captures the clock by reference, so the clock must outlive the file sink.
    expire = [dir = options.log_dir, days = options.retention_days, &clock, file] {
      remove_expired_logs(dir, days, clock.now(), file);
    };
    expired_at_start =
        remove_expired_logs(options.log_dir, options.retention_days, clock.now(), file).size();
  }

  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<MidnightFileSink>(file, clock, std::move(expire)));
  if (options.console) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (options.page) sinks.push_back(std::make_shared<GuiLogSink>(*options.page));
  // Each sink gets its own formatter instance, since a formatter is not shared between sinks.
  for (auto& s : sinks) s->set_formatter(make_formatter());

  auto& r = the_root();
  r.logger->set_level(options.level);
  // The whole set is replaced at once, so no record goes to a mix of the old and the new sinks.
  r.dist->set_sinks(std::move(sinks));
  if (expired_at_start > 0) {
    LOG_INFO("Removed {} log file(s) older than {} days", expired_at_start,
             options.retention_days);
  }
  return file;
}

void reset_to_startup() { the_root().reset(); }

std::string masked(const Json& config) {
  Json copy = config;
  // Only a top-level api_key is masked, and only in the copy.
  if (copy.is_object() && copy.contains("api_key")) copy["api_key"] = "********";
  // One line with no indentation, non-ASCII escaped, and invalid UTF-8 replaced instead of making
  // dump() throw.
  return copy.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string describe(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string type = (status == 0 && name) ? name : typeid(e).name();
  // The name buffer is freed even when demangling failed and the raw type name is used instead.
  std::free(name);
  return "Exception " + type + ": " + e.what();
}

std::string describe_current_exception() {
  // Without an active exception there is nothing to rethrow; otherwise the rethrow exposes the
  // exception's type to the handlers below.
  if (!std::current_exception()) return "";
  try {
    throw;
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return "Exception of unknown type";
  }
}

}  // namespace vemo::log
