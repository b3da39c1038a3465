/*
 * Keeps a map from name to handler that pages call by name, with the built-in handlers registered
 * at construction over the app context and the channel registry. call() copies the handler out
 * under a shared lock and runs it unlocked, so a handler may itself add() or set hooks, and add()
 * may replace a handler while a copy of the old one still runs. Handlers report failure by
 * throwing, mostly OperationError from argument() or to_threshold(). close_program copies the exit
 * hooks under the same lock, then tears down channels, UDP and the tray before the process ends.
 */
#include "gui/operations.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/app_context.h"
#include "app/channel_registry.h"
#include "app/config_store.h"
#include "app/logging.h"
#include "app/page_link.h"
#include "audio/audio_devices.h"
#include "channel/channel.h"
#include "sources/serial_port_list.h"

namespace vemo::gui {

const Json& argument(const Json& args, std::size_t index) {
  // Anything not an array, null included, counts as having no arguments; index is zero-based but
  // the message is one-based, so index 1 reports "missing argument 2".
  if (!args.is_array() || index >= args.size()) {
    throw OperationError("missing argument " + std::to_string(index + 1));
  }
  return args[index];
}

long long to_threshold(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound keeps the value inside long long's range before the cast, and NaN or infinities
    // fail too; 12.9 gives 12 and -12.9 gives -12.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw OperationError("threshold is not a finite number");
    }
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // One leading '+' is dropped because from_chars does not accept it; a '-' is left for
    // from_chars.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    // Requires a digit at the start or right after a leading '-', so texts such as "-" or an empty
    // string are refused before parsing.
    bool digits = s.starts_with('-') ? s.size() > 1 && std::isdigit(static_cast<unsigned char>(s[1]))
                                     : !s.empty() && std::isdigit(static_cast<unsigned char>(s[0]));
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole trimmed text must parse: " 7 " gives 7, while "4x" and "1.5" fail, and a number
    // out of range sets ec and fails.
    if (!digits || ec != std::errc() || end != s.data() + s.size()) {
      throw OperationError("invalid threshold: '" + value.get<std::string>() + "'");
    }
    return v;
  }
  throw OperationError("threshold must be a number");
}

// Flushes the logger and the C streams first, because _Exit runs no destructors, atexit handlers
// or stream flushes.
void exit_now(int status) {
  log::root()->flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

Operations::Operations(AppContext& ctx, ChannelRegistry& registry, ExitHooks hooks)
    : ctx_(ctx), registry_(registry), hooks_(std::move(hooks)) {
  register_builtins();
}

void Operations::add(const std::string& name, Handler handler) {
  std::unique_lock lock(handlers_mutex_);
  handlers_[name] = std::move(handler);
}

bool Operations::contains(const std::string& name) const {
  std::shared_lock lock(handlers_mutex_);
  return handlers_.contains(name);
}

std::vector<std::string> Operations::names() const {
  std::shared_lock lock(handlers_mutex_);
  std::vector<std::string> out;
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

Json Operations::call(const std::string& name, const Json& args) const {
  Handler handler;
  {
    std::shared_lock lock(handlers_mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) throw OperationError("unknown operation: " + name);
    // Copying the handler lets the lock go before it runs, so a slow handler does not hold up
    // add() or the hook setters.
    handler = it->second;
  }
  return handler(args);
}

void Operations::set_stop_tray(std::function<void()> stop_tray) {
  std::unique_lock lock(handlers_mutex_);
  hooks_.stop_tray = std::move(stop_tray);
}

void Operations::set_shutdown_udp(std::function<void()> shutdown_udp) {
  std::unique_lock lock(handlers_mutex_);
  hooks_.shutdown_udp = std::move(shutdown_udp);
}

void Operations::register_builtins() {
  add("get_config", [this](const Json&) {
    // Works on a snapshot copy, so adding enable_rx here leaves the stored configuration
    // unchanged; the log line goes through log::masked.
    Json copy = ctx_.config.snapshot();
    copy["enable_rx"] = ctx_.enable_rx;
    LOG_INFO("get_config {}", log::masked(copy));
    return copy;
  });

  add("get_authorized_channels", [this](const Json&) { return registry_.authorized_channels(); });

  add("get_configured_channel_status", [this](const Json&) {
    Json status = Json::object();
    for (const auto& [id, channel] : registry_.channels()) {
      // Null or inactive channels are left out, so the result maps only active channel ids to
      // their state records.
      if (channel && channel->active()) status[id] = channel->state_record();
    }
    // The replace handler makes dump substitute invalid UTF-8 instead of throwing.
    LOG_DEBUG("{}", status.dump(-1, ' ', false, Json::error_handler_t::replace));
    return status;
  });

  add("update_config",
      [this](const Json& args) { return Json(registry_.update_config(argument(args, 0))); });

  add("update_audio_threshold", [this](const Json& args) {
    const Json& id_arg = argument(args, 0);
    const Json& value = argument(args, 1);
    // A non-string id or an unknown channel yields null without error, while a bad value for a
    // known channel throws from to_threshold.
    if (!id_arg.is_string()) return Json();
    const auto& id = id_arg.get_ref<const std::string&>();
    bool known = ctx_.config.read([&](const Json& doc) {
      auto channels = doc.find("channels");
      return channels != doc.end() && channels->is_object() && channels->contains(id);
    });
    if (!known) return Json();
    long long threshold = to_threshold(value);
    // The channel record is looked up again inside write, since the document may change between
    // the read and write calls; save runs only when the value was stored.
    bool stored = ctx_.config.write([&](Json& doc) {
      auto channels = doc.find("channels");
      if (channels == doc.end() || !channels->is_object()) return false;
      auto record = channels->find(id);
      if (record == channels->end() || !record->is_object()) return false;
      (*record)["audio_threshold"] = threshold;
      return true;
    });
    if (stored) ctx_.config.save();
    return Json();
  });

  add("get_version", [](const Json&) { return Json(kVersion); });

  add("get_audio_devices", [this](const Json&) {
    if (!ctx_.audio) throw OperationError("no audio system: sound cards are not available");
    return AudioDevices(*ctx_.audio, ctx_.config).get_audio_devices();
  });

  add("find_serial_ports", [](const Json&) { return Json(find_serial_ports()); });

  add("ptt_pressed", [this](const Json& args) {
    // A non-string id is turned into its JSON text, so 5 becomes "5", before the lookup.
    std::string id = argument(args, 0).is_string() ? argument(args, 0).get<std::string>()
                                                   : argument(args, 0).dump();
    LOG_INFO("PTT pressed on channel {}", id);
    auto channel = registry_.find(id);
    if (!channel) throw OperationError("no running channel " + id);
    // Transmission starts before the server PTT flag is set; on release the order is reversed and
    // the page's tx level is then set to 0.
    channel->start_transmission();
    channel->set_server_ptt_status(true);
    return Json();
  });

  add("ptt_released", [this](const Json& args) {
    std::string id = argument(args, 0).is_string() ? argument(args, 0).get<std::string>()
                                                   : argument(args, 0).dump();
    LOG_INFO("PTT released on channel {}", id);
    auto channel = registry_.find(id);
    if (!channel) throw OperationError("no running channel " + id);
    channel->set_server_ptt_status(false);
    channel->stop_transmission();
    ctx_.page.updateAudioLevel(id, "tx", 0);
    return Json();
  });

  add("close_program", [this](const Json&) { return close_program(); });

  add("heartbeat", [this](const Json&) { return Json(ctx_.page.heartbeat()); });

  add("log_output", [this](const Json& args) {
    ctx_.page.call("log_output", Json::array({argument(args, 0)}));
    return Json();
  });
}

Json Operations::close_program() {
  ExitHooks hooks;
  {
    std::shared_lock lock(handlers_mutex_);
    // Copied under the lock so that hooks changed through set_stop_tray or set_shutdown_udp
    // meanwhile do not race with this shutdown.
    hooks = hooks_;
  }
  LOG_INFO("Shutting down based on user request from GUI");
  registry_.cleanup_all();
  if (hooks.shutdown_udp) {
    // A failing UDP shutdown is only logged, so the exit still goes ahead.
    try {
      hooks.shutdown_udp();
    } catch (...) {
      LOG_EXCEPTION("Error shutting down UDP listeners");
    }
  }
  // Waits hooks.settle_time after the channel and UDP shutdown before stopping the tray.
  std::this_thread::sleep_for(hooks.settle_time);
  if (hooks.stop_tray) hooks.stop_tray();
  // An exit hook takes the place of ending the process, and only then is null returned; otherwise
  // exit_now never returns.
  if (hooks.exit) {
    hooks.exit(0);
    return Json();
  }
  exit_now(0);
}

}  // namespace vemo::gui
