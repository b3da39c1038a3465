/*
 * Keeps the running channels and the last answer of the authorization API. refresh_channels() asks
 * the authorizer for the records of the configured key, takes every running channel out and cleans
 * it up, waits kSettleTime if any were stopped, then builds each configured channel that the
 * answer lists through the factory. Failures are recorded by channel id. get_channels(), the
 * default authorizer, does an HTTPS GET on the API. mutex_ is held only for short copies and
 * swaps, so readers on other threads never wait on a cleanup.
 */
#include "app/channel_registry.h"

#include <thread>

#include "base/config_store.h"
#include "app/https_client.h"
#include "base/logging.h"
#include "base/page_link.h"
#include "channel/channel.h"
#include "sources/source_services.h"

namespace vemo {
namespace {

// Limit given to https_get for the channel-list request.
constexpr auto kAuthorizationTimeout = std::chrono::seconds(10);



// Formats ids for log lines: {"a", "b"} gives "['a', 'b']", and no ids gives "[]".
std::string id_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "'" + ids[i] + "'";
  }
  return out + "]";
}

}  // namespace

std::optional<Json> get_channels(const Endpoints& endpoints, const std::string& api_key) {
  if (api_key.empty()) {
    LOG_ERROR("API key is not set");
    return std::nullopt;
  }
  std::string error;
  auto response = https_get(endpoints.api_url + "apikey/channels",
                            {{"X-Api-Key", api_key}, {"Content-Type", "application/json"}},
                            kAuthorizationTimeout, &error);
  if (!response || response->status != 200) {
    // No answer at all takes the same path as a refused one.
    const std::string status =
        response ? std::to_string(response->status) : "no answer (" + error + ")";
    std::printf("get_channels API request failed. Status code: %s\n", status.c_str());
    std::fflush(stdout);
    return std::nullopt;
  }
  LOG_INFO("get_channels API response: {}", response->body);
  // Parsed without exceptions, so a malformed body comes back discarded. A valid object that is
  // not a list is refused as well.
  Json list = Json::parse(response->body, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    LOG_ERROR("get_channels API response is not a JSON list");
    return std::nullopt;
  }
  return list;
}

ChannelRegistry::ChannelRegistry(AppContext& ctx, SourceServices services, Authorizer authorize,
                                 ChannelFactory factory)
    : ctx_(ctx),
      services_(services),
      authorize_(std::move(authorize)),
      factory_(std::move(factory)) {
  // A null authorizer or factory means the default. Both defaults capture this and are stored in
  // the registry's own members, so they cannot outlive it.
  if (!authorize_) {
    authorize_ = [this](const std::string& key) { return get_channels(ctx_.endpoints, key); };
  }
  if (!factory_) {
    // receive_ is read through this each time a channel is built, so set_receive_services() takes
    // effect from the next refresh on.
    factory_ = [this](const std::string& id, AppContext& ctx) {
      return Channel::create(
          id, ctx,
          [this](ChannelOps& ch, const boost::asio::any_io_executor& strand) {
            return make_input_source(ch, strand, services_);
          },
          nullptr, receive_);
    };
  }
}

ChannelRegistry::~ChannelRegistry() = default;

void ChannelRegistry::refresh_channels() {
  std::lock_guard refresh_lock(refresh_mutex_);

  // Records are keyed by the text of their "id". Non-objects and records without an id are
  // dropped, and with duplicate ids the later record wins. With no key, or no answer, fresh stays
  // empty and no channel is started.
  Json fresh = Json::object();
  if (auto key = ctx_.config.api_key()) {
    if (auto list = authorize_(*key)) {
      for (const auto& record : *list) {
        if (record.is_object() && record.contains("id")) fresh[json_text(record["id"])] = record;
      }
    }
  }
  std::vector<std::string> fresh_ids;
  for (auto it = fresh.begin(); it != fresh.end(); ++it) fresh_ids.push_back(it.key());
  {
    std::lock_guard lock(mutex_);
    authorized_ = fresh;
  }
  LOG_INFO("Refreshed authorized_channels: {}", id_list(fresh_ids));

  // The list is swapped out under the lock and cleaned up without it, because cleanup waits for
  // connections. Until the rebuild, find() returns null for every id.
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(channels_);
  }
  for (auto& [id, channel] : old) {
    try {
      channel->cleanup();
      LOG_INFO("Cleaned up and removed channel {} during refresh pre-initialization.", id);
    } catch (const std::exception& e) {
      LOG_ERROR("Error during cleanup of channel {} in refresh_channels: {}", id, e.what());
    }
  }
  // Ports and devices the old channels held get a moment to be free; with
  // nothing stopped (start-up) there is nothing to wait for.
  const bool stopped_any = !old.empty();
  // Drops the registry's references before the pause, so channels held nowhere else are destroyed
  // first.
  old.clear();
  if (stopped_any) std::this_thread::sleep_for(kSettleTime);

  Json failed = Json::object();
  // Only channels both configured and authorized are built, in the order the configuration is
  // iterated, which becomes the registry order.
  Json configured = ctx_.config.get("channels");
  if (configured.is_object()) {
    for (auto it = configured.begin(); it != configured.end(); ++it) {
      const std::string& id = it.key();
      if (!fresh.contains(id)) {
        LOG_INFO("Channel {} is in configdata but not in refreshed authorized_channels. Not starting it.",
                 id);
        continue;
      }
      LOG_INFO("Re-initializing channel {} post-cleanup.", id);
      try {
        auto channel = factory_(id, ctx_);
        const Json& auth = fresh[id];
        // Name and description come from the authorization record; a field that is missing or null
        // becomes an empty string.
        if (!auth.empty()) {
          auto text = [&](const char* key) {
            auto v = auth.find(key);
            if (v == auth.end() || v->is_null()) return std::string();
            return json_text(*v);
          };
          channel->set_name_and_description(text("name"), text("description"));
        }
        {
          std::lock_guard lock(mutex_);
          channels_.emplace_back(id, channel);
        }
        LOG_INFO("Successfully re-initialized channel {}: {}", id, channel->name());
      } catch (const std::exception& e) {
        LOG_EXCEPTION("Error re-initializing channel {}: {}", id, e.what());
        // The failure's text is kept and the loop goes on with the next channel.
        failed[id] = e.what();
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Replaced wholesale, so it only holds the last refresh's failures.
    not_started_ = std::move(failed);
  }
  LOG_INFO("Final active channels after refresh: {}", id_list(ids()));
  LOG_INFO("Channel refresh complete");
}

bool ChannelRegistry::update_config(const Json& new_config) {
  try {
    // Thrown so that a non-object takes the same logging path as other failures. The merge is
    // shallow: a new "channels" value replaces the whole stored one. The refresh runs only once
    // save() has returned.
    if (!new_config.is_object()) throw std::invalid_argument("the configuration must be an object");
    ctx_.config.write([&](Json& doc) {
      for (auto it = new_config.begin(); it != new_config.end(); ++it) doc[it.key()] = it.value();
    });
    ctx_.config.save();
    refresh_channels();
    return true;
  } catch (const std::exception& e) {
    LOG_EXCEPTION("Error updating config: {}", e.what());
    LOG_ERROR("New configuration: {}", log::masked(new_config));
    return false;
  }
}

Json ChannelRegistry::authorized_channels() const {
  std::lock_guard lock(mutex_);
  return authorized_;
}

Json ChannelRegistry::not_started() const {
  std::lock_guard lock(mutex_);
  return not_started_;
}

// Linear scan; the first matching id is returned.
std::shared_ptr<Channel> ChannelRegistry::find(const std::string& channel_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, channel] : channels_) {
    if (id == channel_id) return channel;
  }
  return nullptr;
}

bool ChannelRegistry::contains(const std::string& channel_id) const {
  return find(channel_id) != nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<Channel>>> ChannelRegistry::channels() const {
  std::lock_guard lock(mutex_);
  return channels_;
}

std::vector<std::string> ChannelRegistry::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, channel] : channels_) out.push_back(id);
  return out;
}

void ChannelRegistry::cleanup_all() {
  // channels() returns a copy taken under the lock, so each cleanup runs without mutex_ held while
  // the copy keeps the channels alive.
  for (auto& [id, channel] : channels()) {
    try {
      channel->cleanup();
    } catch (const std::exception& e) {
      LOG_ERROR("Error cleaning up channel {}: {}", id, e.what());
    }
  }
}

}  // namespace vemo
