// A channel wired to a TLS test audio server on loopback, with its
// configuration in a temporary file and an input that does nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/app_context.h"
#include "base/clock.h"
#include "base/event_loop.h"
#include "base/config_store.h"
#include "base/page_link.h"
#include "channel/channel.h"
#include "sources/source_services.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vemo::test {

class IdleInput final : public InputSource {};

inline InputFactory idle_input_factory() {
  return [](ChannelOps&, const boost::asio::any_io_executor&) {
    return std::make_shared<IdleInput>();
  };
}

// Owns the pieces a channel needs: server, configuration file, page, context.
class ChannelWorld {
 public:
  // With `gui` the page link is on (it still needs a heartbeat and a transport).
  explicit ChannelWorld(Json channels, std::string api_key = "secret-key", bool gui = false)
      : config_(dir_ / "config.json"), page_(gui, SystemClock::instance()),
        ctx_{config_, page_, SystemClock::instance(), loop_, {}} {
    Json doc = Json::object();
    doc["api_key"] = std::move(api_key);
    doc["channels"] = std::move(channels);
    config_.replace(doc);
    config_.save();
    ctx_.endpoints.api_url = server_.base_url();
    ctx_.endpoints.audio_server_url = "localhost";
    ctx_.endpoints.audio_server_port = server_.port();
  }
  // Stops the loop first: a handler still running finishes (and lets its
  // channel go) while everything the channel uses is still there.
  ~ChannelWorld() {
    loop_.stop();
    loop_.join();
  }
  TestAudioServer& server() { return server_; }
  EventLoop& loop() { return loop_; }
  ConfigStore& config() { return config_; }
  AppContext& ctx() { return ctx_; }
  PageLink& page() { return page_; }

  std::shared_ptr<Channel> make_channel(const std::string& id) {
    return Channel::create(id, ctx_, idle_input_factory());
  }
  // A channel with the real input its record names, built with `services`.
  std::shared_ptr<Channel> make_channel(const std::string& id, const SourceServices& services) {
    return Channel::create(id, ctx_,
                           [services](ChannelOps& ch, const boost::asio::any_io_executor& strand) {
                             return make_input_source(ch, strand, services);
                           });
  }

 private:
  TestAudioServer server_;
  // Outlives everything that holds its executors; stopped first (see the
  // destructor).
  EventLoop loop_{2};
  TempDir dir_;
  ConfigStore config_;
  PageLink page_;
  AppContext ctx_;
};

inline Json one_channel(Json extra = Json::object()) {
  Json record = {{"mode", "PTT"}, {"input_device", {{"name", "test input"}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  return Json{{"chan1", record}};
}

}  // namespace vemo::test
