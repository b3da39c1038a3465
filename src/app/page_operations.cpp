/*
 * Builds the page's named operations as closures over the application context, the channel
 * registry and the other dependencies, and adds them to the GUI's operations table. Most closures
 * capture ctx, registry or ops by reference, so those objects must outlive the table. The shutdown
 * pointer, exit function, settle time, recent log and environment name are copied into the
 * closures. Helpers shape what the page sees: a per-channel overview, the environment's endpoint
 * variables, and a configuration copy with the API key masked.
 */
#include "app/page_operations.h"

#include "app/channel_registry.h"
#include "app/endpoints.h"
#include "app/recent_log.h"
#include "audio/audio_devices.h"
#include "base/app_context.h"
#include "base/config_store.h"
#include "base/constants.h"
#include "base/logging.h"
#include "base/page_link.h"
#include "channel/channel.h"
#include "gui/json_limits.h"
#include "gui/operations.h"
#include "sources/serial_port_list.h"

namespace vemo {

using gui::argument;
using gui::OperationError;

namespace {

// Every configured channel, in the configuration's order, with what the page
// should say about it: "running" with its state record, or why it is not.
Json channel_overview(const AppContext& ctx, const ChannelRegistry& registry) {
  Json out = Json::object();
  Json configured = ctx.config.get("channels");
  if (!configured.is_object()) return out;
  const Json authorized = registry.authorized_channels();
  const Json failed = registry.not_started();
  const bool key = ctx.config.api_key().has_value();
  // A channel's state comes from the first check that holds: running, then no key, then not in the
  // authorized list, then a recorded start failure. An authorized channel that matches none of
  // these stays "not started". With no key, a channel shows "no API key" even when it is
  // authorized.
  for (auto it = configured.begin(); it != configured.end(); ++it) {
    const std::string& id = it.key();
    Json entry = {{"state", "not started"}, {"status", nullptr}};
    if (auto channel = registry.find(id)) {
      entry["state"] = "running";
      entry["status"] = channel->state_record();
    } else if (!key) {
      entry["state"] = "not started: no API key";
    } else if (!authorized.contains(id)) {
      entry["state"] = "not authorized for this key";
    } else if (failed.contains(id)) {
      entry["state"] = "not started: " + failed[id].get<std::string>();
    }
    // The authorization record is attached whatever the state.
    if (authorized.contains(id)) entry["authorization"] = authorized[id];
    entry["config"] = it.value();
    out[id] = std::move(entry);
  }
  return out;
}

// The environment and its endpoint variables as the program uses them.
Json environment_facts(const AppContext& ctx, const std::string& environment) {
  const Endpoints& e = ctx.endpoints;
  // Unset endpoints (empty text) show as null; the port is passed as it is.
  auto text_or_null = [](const std::string& v) { return v.empty() ? Json() : Json(v); };
  return {{"environment", environment},
          {"env_file", resource_path("web/.env").string()},
          {"variables",
           Json::array({{{"name", "API_URL_" + environment}, {"value", text_or_null(e.api_url)}},
                        {{"name", "AUDIO_SERVER_URL_" + environment},
                         {"value", text_or_null(e.audio_server_url)}},
                        {{"name", "AUDIO_SERVER_PORT_" + environment},
                         {"value", e.audio_server_port}}})}};
}

// A configuration is a few levels deep (channels, a channel, its connection,
// its parameters); a deep one would make the file grow with the square of
// its depth.
constexpr std::size_t kMaxPageConfigDepth = 16;

// The page never sees the stored API key, only whether there is one.
void mask_api_key(Json& config) {
  auto key = config.find("api_key");
  // An absent, null or empty key is left as it is, so the page can still tell that no key is
  // stored.
  if (key == config.end() || key->is_null() || *key == "") return;
  *key = kMaskedApiKey;
}

}  // namespace

void register_page_operations(gui::Operations& ops, PageOperationDeps deps) {
  AppContext& ctx = deps.ctx;
  ChannelRegistry& registry = deps.registry;

  ops.add("get_config", [&ctx](const Json&) {
    Json copy = ctx.config.snapshot();
    copy["enable_rx"] = ctx.enable_rx;
    // The copy is logged through log::masked before the key is replaced for the page.
    LOG_INFO("get_config {}", log::masked(copy));
    mask_api_key(copy);
    return copy;
  });

  ops.add("get_authorized_channels",
          [&registry](const Json&) { return registry.authorized_channels(); });

  ops.add("get_configured_channel_status", [&registry](const Json&) {
    Json status = Json::object();
    for (const auto& [id, channel] : registry.channels()) {
      // Only channels that exist and are active are reported.
      if (channel && channel->active()) status[id] = channel->state_record();
    }
    // Invalid UTF-8 in a state record is replaced rather than making dump throw.
    LOG_DEBUG("{}", status.dump(-1, ' ', false, Json::error_handler_t::replace));
    return status;
  });

  ops.add("update_config", [&registry](const Json& args) {
    const Json& update = argument(args, 0);
    if (gui::nested_deeper_than(update, kMaxPageConfigDepth)) {
      throw OperationError("the configuration is nested more than " +
                           std::to_string(kMaxPageConfigDepth) + " levels deep");
    }
    // The masked key sent back unchanged keeps the stored one.
    auto key = update.find("api_key");
    // Dropping the masked key keeps the mask text from being stored as the key.
    if (update.is_object() && key != update.end() && *key == kMaskedApiKey) {
      Json kept = update;
      kept.erase("api_key");
      return Json(registry.update_config(kept));
    }
    return Json(registry.update_config(update));
  });

  ops.add("update_audio_threshold", [&ctx](const Json& args) {
    const Json& id_arg = argument(args, 0);
    const Json& value = argument(args, 1);
    // A non-string id or an unknown channel returns null without touching the file.
    if (!id_arg.is_string()) return Json();
    const auto& id = id_arg.get_ref<const std::string&>();
    bool known = ctx.config.read([&](const Json& doc) {
      auto channels = doc.find("channels");
      return channels != doc.end() && channels->is_object() && channels->contains(id);
    });
    if (!known) return Json();
    long long threshold = gui::to_threshold(value);
    // read and write are separate calls, so the write checks the channel record again and saves
    // the file only if it stored the value.
    bool stored = ctx.config.write([&](Json& doc) {
      auto channels = doc.find("channels");
      if (channels == doc.end() || !channels->is_object()) return false;
      auto record = channels->find(id);
      if (record == channels->end() || !record->is_object()) return false;
      (*record)["audio_threshold"] = threshold;
      return true;
    });
    if (stored) ctx.config.save();
    return Json();
  });

  ops.add("get_version", [](const Json&) { return Json(kVersion); });

  ops.add("find_serial_ports", [](const Json&) { return Json(find_serial_ports()); });

  ops.add("get_audio_devices", [&ctx, audio = deps.audio](const Json&) {
    if (!audio) throw OperationError("no audio system: sound cards are not available");
    return AudioDevices(*audio, ctx.config).get_audio_devices();
  });

  ops.add("ptt_pressed", [&registry](const Json& args) {
    std::string id = json_text(argument(args, 0));
    LOG_INFO("PTT pressed on channel {}", id);
    auto channel = registry.find(id);
    if (!channel) throw OperationError("no running channel " + id);
    // Pressing starts the transmission before reporting PTT on. Releasing reports PTT off first,
    // then stops the transmission and sets the page's tx level to 0.
    channel->start_transmission();
    channel->set_server_ptt_status(true);
    return Json();
  });

  ops.add("ptt_released", [&registry, &ctx](const Json& args) {
    std::string id = json_text(argument(args, 0));
    LOG_INFO("PTT released on channel {}", id);
    auto channel = registry.find(id);
    if (!channel) throw OperationError("no running channel " + id);
    channel->set_server_ptt_status(false);
    channel->stop_transmission();
    ctx.page.updateAudioLevel(id, "tx", 0);
    return Json();
  });

  if (deps.shutdown) {
    ops.add("close_program", [&ops, shutdown = deps.shutdown, exit = deps.exit,
                              settle = deps.settle_time](const Json&) {
      Shutdown::Steps steps;
      // stop_tray is read from ops when the page asks to close, not when the operation is
      // registered.
      steps.stop_tray = ops.stop_tray();
      steps.exit = exit;
      steps.settle_time = settle;
      shutdown->run("Shutting down based on user request from GUI", steps);
      return Json();
    });
  }

  ops.add("get_channel_overview",
          [&ctx, &registry](const Json&) { return channel_overview(ctx, registry); });

  ops.add("get_recent_log", [recent = deps.recent_log](const Json&) {
    return recent ? recent->lines() : Json::array();
  });

  ops.add("get_environment", [&ctx, environment = deps.environment](const Json&) {
    return environment_facts(ctx, environment);
  });

  ops.add("heartbeat", [&ctx](const Json&) { return Json(ctx.page.heartbeat()); });

  ops.add("log_output", [&ctx](const Json& args) {
    // Forwards the first argument back to the page's log_output.
    ctx.page.call("log_output", Json::array({argument(args, 0)}));
    return Json();
  });
}

}  // namespace vemo
