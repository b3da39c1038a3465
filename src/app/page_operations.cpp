#include "app/page_operations.h"

#include "app/channel_registry.h"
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

// A configuration is a few levels deep (channels, a channel, its connection,
// its parameters); a deep one would make the file grow with the square of
// its depth.
constexpr std::size_t kMaxConfigDepth = 16;

// The page never sees the stored API key, only whether there is one.
void mask_api_key(Json& config) {
  auto key = config.find("api_key");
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
    LOG_INFO("get_config {}", log::masked(copy));
    mask_api_key(copy);
    return copy;
  });

  ops.add("get_authorized_channels",
          [&registry](const Json&) { return registry.authorized_channels(); });

  ops.add("get_configured_channel_status", [&registry](const Json&) {
    Json status = Json::object();
    for (const auto& [id, channel] : registry.channels()) {
      if (channel && channel->active()) status[id] = channel->state_record();
    }
    LOG_DEBUG("{}", status.dump(-1, ' ', false, Json::error_handler_t::replace));
    return status;
  });

  ops.add("update_config", [&registry](const Json& args) {
    const Json& update = argument(args, 0);
    if (gui::nested_deeper_than(update, kMaxConfigDepth)) {
      throw OperationError("the configuration is nested more than " +
                           std::to_string(kMaxConfigDepth) + " levels deep");
    }
    // The masked key sent back unchanged keeps the stored one.
    auto key = update.find("api_key");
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
    if (!id_arg.is_string()) return Json();
    const auto& id = id_arg.get_ref<const std::string&>();
    bool known = ctx.config.read([&](const Json& doc) {
      auto channels = doc.find("channels");
      return channels != doc.end() && channels->is_object() && channels->contains(id);
    });
    if (!known) return Json();
    long long threshold = gui::to_threshold(value);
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
      steps.stop_tray = ops.stop_tray();
      steps.exit = exit;
      steps.settle_time = settle;
      shutdown->run("Shutting down based on user request from GUI", steps);
      return Json();
    });
  }

  ops.add("heartbeat", [&ctx](const Json&) { return Json(ctx.page.heartbeat()); });

  ops.add("log_output", [&ctx](const Json& args) {
    ctx.page.call("log_output", Json::array({argument(args, 0)}));
    return Json();
  });
}

}  // namespace vemo
