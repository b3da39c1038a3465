// The registry of running channels and the last answer of the authorization
// API. refresh_channels() tears every channel down and builds the authorized
// ones again; refreshes are serialized. Lookups may come from any thread.
// Refreshes and cleanup run off the event loop (start-up, the page's worker,
// the shutdown sequence): cleaning a channel up waits for its connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/app_context.h"
#include "base/json.h"
#include "receive/receive_context.h"
#include "sources/source_services.h"

namespace vemo {

class Channel;

// Asks the authorization API for the channels of a key: the list of channel
// records, or nothing on any failure.
std::optional<Json> get_channels(const Endpoints& endpoints, const std::string& api_key);

class ChannelRegistry {
 public:
  using Authorizer = std::function<std::optional<Json>(const std::string& api_key)>;
  using ChannelFactory =
      std::function<std::shared_ptr<Channel>(const std::string& channel_id, AppContext& ctx)>;

  // Defaults: get_channels() on ctx.endpoints, Channel::create() with the
  // inputs of `services`.
  ChannelRegistry(AppContext& ctx, SourceServices services, Authorizer authorize = nullptr,
                  ChannelFactory factory = nullptr);
  ~ChannelRegistry();

  // With the receive switch: what the default factory's channels play on.
  void set_receive_services(ReceiveServices receive) { receive_ = receive; }

  void refresh_channels();
  // Merges the top-level keys of new_config, saves, refreshes. True on success.
  bool update_config(const Json& new_config);

  Json authorized_channels() const;
  std::shared_ptr<Channel> find(const std::string& channel_id) const;
  bool contains(const std::string& channel_id) const;
  // Running channels in registry order.
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> channels() const;
  std::vector<std::string> ids() const;
  // Configured and authorized channels that failed to build at the last
  // refresh: channel id to the failure's text.
  Json not_started() const;

  // Cleans up every channel in registry order (program exit); failures are
  // logged as "Error cleaning up channel {id}: {e}" and the next one follows.
  void cleanup_all();

 private:
  // After channels were stopped, before their ports are registered again.
  static constexpr std::chrono::milliseconds kSettleTime{500};

  AppContext& ctx_;
  SourceServices services_;
  ReceiveServices receive_;
  Authorizer authorize_;
  ChannelFactory factory_;
  std::mutex refresh_mutex_;  // serializes refresh_channels
  mutable std::mutex mutex_;  // guards channels_, authorized_
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> channels_;
  Json authorized_ = Json::object();
  Json not_started_ = Json::object();
};

}  // namespace vemo
